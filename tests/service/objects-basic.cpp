/* The service's general-purpose object. */
#include "test-objects.h"

namespace {

// Supplies one object whose calls go straight to handle_common_methods; its path matches the Test
// child that /org/busquill reports.
object_registration basic_objects ([] {
  test_object object;
  object.path = "/org/busquill/Test";
  object.introspect = xml_file ("test-object.xml");
  object.properties["org.busquill.Test"]["Version"] = "'1.0'";
  object.handle = handle_common_methods;
  return std::vector<test_object>{ object };
});

}  // namespace
