/* Ownership of GLib and GIO memory and references in the type, for the
 * tool, the POSIX stand-in of the helpers' platform layer and the tests.
 * The helpers themselves have no GLib (helper/helper-holders.h).
 *
 * g_unique<T> holds memory with one owner (text, UTF-16 text, string
 * vectors, errors, types, GString, iterators, parse and option contexts,
 * open directories)
 * and frees it with the one deleter declared for T below.
 *
 * g_ref<T> holds one reference to something GLib reference-counts
 * (GVariant, GDBusNodeInfo, GObjects such as GDBusConnection or GSocket,
 * main loops, hash tables, pointer arrays, json-glib's nodes, builders,
 * generators and parsers); copying it takes another reference.  A
 * reference is taken over explicitly with adopt_ref(), which also sinks a
 * floating GVariant, or shared with share_ref().
 *
 * stack_variant_builder is a GVariantBuilder on the stack that is cleared
 * when it goes out of scope, unless it was ended.
 *
 * A type without a declaration below cannot be held at all, so a missing
 * or wrong release is a compile error rather than a silent leak.  Use
 * out_ptr() to hand either holder to a C function that fills a T** (a
 * GError** in particular). */
#pragma once

#include <gio/gio.h>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "glib-compat.h"

template <typename T> struct g_deleter;

#define BUSQUILL_DECLARE_DELETER(type, free_expression)                        \
  template <> struct g_deleter<type>                                           \
  {                                                                            \
    void operator() (type *p) const { if (p) free_expression; }                \
  }

BUSQUILL_DECLARE_DELETER (char, g_free (p));
BUSQUILL_DECLARE_DELETER (char *, g_strfreev (p));
/* UTF-16 text from GLib's conversions. */
BUSQUILL_DECLARE_DELETER (gunichar2, g_free (p));
BUSQUILL_DECLARE_DELETER (GError, g_error_free (p));
BUSQUILL_DECLARE_DELETER (GVariantType, g_variant_type_free (p));
BUSQUILL_DECLARE_DELETER (GVariantIter, g_variant_iter_free (p));
BUSQUILL_DECLARE_DELETER (GString, g_string_free (p, TRUE));
BUSQUILL_DECLARE_DELETER (GOptionContext, g_option_context_free (p));
BUSQUILL_DECLARE_DELETER (GMarkupParseContext, g_markup_parse_context_free (p));
BUSQUILL_DECLARE_DELETER (GDir, g_dir_close (p));

#undef BUSQUILL_DECLARE_DELETER

template <typename T> using g_unique = std::unique_ptr<T, g_deleter<T>>;

/* A g_unique<char> is the common case: text that GLib allocated. */
using g_text = g_unique<char>;

/* How a reference-counted type takes and drops a reference, and how a
 * reference handed over is made one the holder owns. */
template <typename T> struct g_ref_traits;

#define BUSQUILL_DECLARE_REF(type, ref_fn, unref_fn)                           \
  template <> struct g_ref_traits<type>                                        \
  {                                                                            \
    static type *ref (type *p) { return (type *) ref_fn (p); }                 \
    static void unref (type *p) { unref_fn (p); }                              \
    static type *adopt (type *p) { return p; }                                 \
  }

BUSQUILL_DECLARE_REF (GDBusNodeInfo, g_dbus_node_info_ref, g_dbus_node_info_unref);
BUSQUILL_DECLARE_REF (GDBusInterfaceInfo, g_dbus_interface_info_ref, g_dbus_interface_info_unref);
BUSQUILL_DECLARE_REF (GDBusConnection, g_object_ref, g_object_unref);
BUSQUILL_DECLARE_REF (GCancellable, g_object_ref, g_object_unref);
BUSQUILL_DECLARE_REF (GDBusMessage, g_object_ref, g_object_unref);
BUSQUILL_DECLARE_REF (GDBusServer, g_object_ref, g_object_unref);
BUSQUILL_DECLARE_REF (GSocket, g_object_ref, g_object_unref);
BUSQUILL_DECLARE_REF (GSocketConnection, g_object_ref, g_object_unref);
BUSQUILL_DECLARE_REF (GIOStream, g_object_ref, g_object_unref);
/* Descriptor lists exist where GIO passes descriptors. */
#if __has_include(<gio/gunixfdlist.h>)
BUSQUILL_DECLARE_REF (GUnixFDList, g_object_ref, g_object_unref);
#endif
BUSQUILL_DECLARE_REF (GMainLoop, g_main_loop_ref, g_main_loop_unref);
BUSQUILL_DECLARE_REF (GMainContext, g_main_context_ref, g_main_context_unref);
BUSQUILL_DECLARE_REF (GSource, g_source_ref, g_source_unref);
BUSQUILL_DECLARE_REF (GHashTable, g_hash_table_ref, g_hash_table_unref);
BUSQUILL_DECLARE_REF (GPtrArray, g_ptr_array_ref, g_ptr_array_unref);
/* json-glib's, in the code built with its headers (the tests, which read
 * the tool's JSON output back). */
#if __has_include(<json-glib/json-glib.h>)
#include <json-glib/json-glib.h>
BUSQUILL_DECLARE_REF (JsonNode, json_node_ref, json_node_unref);
BUSQUILL_DECLARE_REF (JsonBuilder, g_object_ref, g_object_unref);
BUSQUILL_DECLARE_REF (JsonGenerator, g_object_ref, g_object_unref);
BUSQUILL_DECLARE_REF (JsonParser, g_object_ref, g_object_unref);
#endif

#undef BUSQUILL_DECLARE_REF

/* Constructors such as g_variant_new return a floating reference: the
 * first holder sinks it and so owns it.  Sharing a floating value sinks it
 * too, as GLib's own containers do. */
template <> struct g_ref_traits<GVariant>
{
  static GVariant *ref (GVariant *p) { return g_variant_ref_sink (p); }
  static void unref (GVariant *p) { g_variant_unref (p); }
  static GVariant *adopt (GVariant *p) { return g_variant_take_ref (p); }
};

template <typename T> class g_ref
{
public:
  g_ref () = default;
  g_ref (std::nullptr_t) {}
  g_ref (const g_ref &other) : p_ (other.p_ != nullptr ? traits::ref (other.p_) : nullptr) {}
  g_ref (g_ref &&other) noexcept : p_ (std::exchange (other.p_, nullptr)) {}
  ~g_ref () { reset (); }

  g_ref &operator= (g_ref other) noexcept
  {
    std::swap (p_, other.p_);
    return *this;
  }

  T *get () const { return p_; }
  T *operator-> () const { return p_; }
  explicit operator bool () const { return p_ != nullptr; }

  void reset ()
  {
    if (T *old = std::exchange (p_, nullptr))
      traits::unref (old);
  }

  /* Hands the reference to a function that takes it over. */
  [[nodiscard]] T *release () { return std::exchange (p_, nullptr); }

  /* Takes over the reference p carries (nullptr gives an empty holder). */
  static g_ref adopt (T *p)
  {
    g_ref holder;
    holder.p_ = p != nullptr ? traits::adopt (p) : nullptr;
    return holder;
  }

private:
  using traits = g_ref_traits<T>;
  T *p_ = nullptr;
};

/* For a function that returns a reference to its caller ("transfer full"). */
template <typename T> g_ref<T> adopt_ref (T *p)
{
  return g_ref<T>::adopt (p);
}

/* For a reference someone else keeps ("transfer none"): takes one more. */
template <typename T> g_ref<T> share_ref (T *p)
{
  return g_ref<T>::adopt (p != nullptr ? g_ref_traits<T>::ref (p) : nullptr);
}

/* Lets a holder receive the result of a T** out-parameter:
 *   g_unique<GError> error;
 *   call (..., out_ptr (error));
 * The old content is released first; the holder takes over what the
 * function stored.  Not through "..." (g_variant_get and the like): an
 * object passed there is not converted, so give those a plain pointer. */
template <typename Holder, typename T> class g_out_ptr
{
public:
  explicit g_out_ptr (Holder &owner) : owner_ (owner) { owner_.reset (); }
  ~g_out_ptr ()
  {
    if constexpr (std::is_same_v<Holder, g_ref<T>>)
      owner_ = adopt_ref (raw_);
    else
      owner_.reset (raw_);
  }
  operator T ** () { return &raw_; }

  g_out_ptr (const g_out_ptr &) = delete;
  g_out_ptr &operator= (const g_out_ptr &) = delete;

private:
  Holder &owner_;
  T *raw_ = nullptr;
};

template <typename T> g_out_ptr<g_unique<T>, T> out_ptr (g_unique<T> &owner)
{
  return g_out_ptr<g_unique<T>, T> (owner);
}

template <typename T> g_out_ptr<g_ref<T>, T> out_ptr (g_ref<T> &owner)
{
  return g_out_ptr<g_ref<T>, T> (owner);
}

/* A builder whose type lives at least as long as it does (a static type
 * string). */
class stack_variant_builder
{
public:
  explicit stack_variant_builder (const GVariantType *type) { g_variant_builder_init_static (&builder_, type); }
  ~stack_variant_builder ()
  {
    if (!ended_)
      g_variant_builder_clear (&builder_);
  }
  stack_variant_builder (const stack_variant_builder &) = delete;
  stack_variant_builder &operator= (const stack_variant_builder &) = delete;

  GVariantBuilder *get () { return &builder_; }
  /* The value built, floating, as g_variant_builder_end gives it. */
  GVariant *end ()
  {
    ended_ = true;
    return g_variant_builder_end (&builder_);
  }

private:
  GVariantBuilder builder_;
  bool ended_ = false;
};
