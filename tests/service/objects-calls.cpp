/* Objects for the call and emit tests: methods with various in- and
 * out-signatures (all of them answered whatever interface the caller
 * names), methods that answer InvalidArgs, and the same methods on an
 * object without introspection data, and on one whose Introspect never
 * answers.  Hostile answers an error whose text
 * holds terminal control characters. */
#include <cstring>

#include "test-objects.h"

namespace {

/* Members named after a common behaviour with a suffix act as it does:
 * DescribeText describes, RejectPair answers InvalidArgs.  Members that
 * the XML does not list (say DescribeHidden) work too, so that a call can
 * get past introspection data that lacks the method. */
bool handle_calls (const method_call &call)
{
  if (g_strcmp0 (call.member, "Hostile") == 0)
    {
      call.reply_error ("org.busquill.Error.Hostile", "red \x1b[31mtext\a");
      return true;
    }
  method_call renamed = call;
  if (g_str_has_prefix (call.member, "Describe"))
    renamed.member = "Describe";
  else if (g_str_has_prefix (call.member, "Reject"))
    renamed.member = "InvalidArgs";
  return handle_common_methods (renamed);
}

object_registration call_objects ([] {
  test_object described;
  described.path = "/org/busquill/Calls";
  described.introspect = xml_file ("calls-object.xml");
  described.handle = handle_calls;

  test_object opaque;
  opaque.path = "/org/busquill/Calls/Opaque";
  opaque.handle = handle_calls;

  /* The same methods, with an Introspect that is never answered. */
  test_object stalled = described;
  stalled.path = "/org/busquill/Calls/StalledIntrospect";
  stalled.answer_delay_ms = [] (const method_call &call) {
    return g_strcmp0 (call.member, "Introspect") == 0 ? -1 : 0;
  };

  return std::vector<test_object>{ described, opaque, stalled };
});

}  // namespace
