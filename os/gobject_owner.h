#pragma once

#include <glib-object.h>

#include <memory>

// Holds one reference to a GObject and drops it when it goes out of scope.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectOwner = std::unique_ptr<T, GObjectUnref>;
