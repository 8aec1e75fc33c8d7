/* Ownership of GLib and GIO objects in the type.
 *
 * g_unique<T> frees what it holds with the one deleter declared for T below,
 * so a missing deleter is a compile error and every path releases what it
 * owns.  Use out_ptr() to hand a g_unique to a C function that fills a
 * T** (GError** in particular). */
#pragma once

#include <gio/gio.h>
#include <memory>

template <typename T> struct g_deleter;

#define BUSQUILL_DECLARE_DELETER(type, fn)                                     \
  template <> struct g_deleter<type>                                           \
  {                                                                            \
    void operator() (type *p) const { if (p) fn (p); }                         \
  }

BUSQUILL_DECLARE_DELETER (GError, g_error_free);
BUSQUILL_DECLARE_DELETER (GVariant, g_variant_unref);
BUSQUILL_DECLARE_DELETER (GVariantType, g_variant_type_free);
BUSQUILL_DECLARE_DELETER (GDBusNodeInfo, g_dbus_node_info_unref);
BUSQUILL_DECLARE_DELETER (GDBusConnection, g_object_unref);
BUSQUILL_DECLARE_DELETER (GOptionContext, g_option_context_free);
BUSQUILL_DECLARE_DELETER (GHashTable, g_hash_table_unref);
BUSQUILL_DECLARE_DELETER (GPtrArray, g_ptr_array_unref);
BUSQUILL_DECLARE_DELETER (GMainLoop, g_main_loop_unref);
BUSQUILL_DECLARE_DELETER (char, g_free);
BUSQUILL_DECLARE_DELETER (char *, g_strfreev);

#undef BUSQUILL_DECLARE_DELETER

template <typename T> using g_unique = std::unique_ptr<T, g_deleter<T>>;

/* A g_unique<char> is the common case: text that GLib allocated. */
using g_text = g_unique<char>;

/* Lets a g_unique receive the result of a T** out-parameter:
 *   g_unique<GError> error;
 *   call (..., out_ptr (error));
 * The old content is released first. */
template <typename T> class g_out_ptr
{
public:
  explicit g_out_ptr (g_unique<T> &owner) : owner_ (owner) { owner_.reset (); }
  ~g_out_ptr () { owner_.reset (raw_); }
  operator T ** () { return &raw_; }

private:
  g_unique<T> &owner_;
  T *raw_ = nullptr;
};

template <typename T> g_out_ptr<T> out_ptr (g_unique<T> &owner)
{
  return g_out_ptr<T> (owner);
}

/* Adopts a reference that a GIO call returned. */
template <typename T> g_unique<T> adopt (T *p)
{
  return g_unique<T> (p);
}
