/* The objects of the list, get and set tests: properties of several types
 * and access rights that Set can change, with and without introspection
 * data, and an object that leaves some Get calls unanswered. */
#include "test-objects.h"

namespace {

object_registration glance_objects ([] {
  test_object described;
  described.path = "/org/busquill/Glance";
  described.introspect = xml_file ("glance-properties.xml");
  described.properties_writable = true;
  described.properties["org.busquill.Glance"] = {
    { "Label", "'start'" },
    { "Count", "uint32 5" },
    { "Anything", "<int32 5>" },
    { "Settings", "{'depth': <int32 2>}" },
    { "Frozen", "true" },
    { "Secret", "'hidden'" },
    { "Escaped", "'\\u001b[31mred\\u202e'" },
  };
  described.properties["org.busquill.Other"] = { { "Level", "int32 -3" } };

  /* Writable, but without introspection data: values keep the type they
   * are given. */
  test_object opaque;
  opaque.path = "/org/busquill/Glance/Opaque";
  opaque.properties_writable = true;
  opaque.properties["org.busquill.Glance"] = { { "Label", "'start'" }, { "Count", "int32 5" } };
  /* Answers a Get of Label, and never one of a property it lacks. */
  test_object silent;
  silent.path = "/org/busquill/Glance/Silent";
  silent.properties_behaviour = properties_mode::unknown_unanswered;
  silent.properties["org.busquill.Glance"] = { { "Label", "'start'" } };
  return std::vector<test_object>{ described, opaque, silent };
});

}  // namespace
