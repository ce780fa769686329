#pragma once

// The texts the user reads; exact wording, every blank counts.
extern const char wrongDeviceTypeText[];
extern const char updateFailedText[];  // one "%04X" conversion: the status
extern const char updateSucceededText[];
extern const char pleaseWaitText[];
extern const char windowTitleText[];
