/* The application manifest is well-formed XML with the settings every
 * executable must carry. */
#include <gtest/gtest.h>
#include <glib.h>
#include <map>
#include <set>
#include <string>

#include "gutil.h"

namespace {

// The parser callbacks below share this record through their user data pointer: they fill it
// during the parse, and the test compares it only afterwards.
struct manifest_facts
{
  std::string element_path;
  std::string active_code_page;
  // A set, so the order of the entries in the manifest does not matter and a repeated one counts
  // once.
  std::set<std::string> supported_os;
  std::map<std::string, std::string> execution_level;
  // True between the start and end tags of activeCodePage, so that the text callback can tell
  // which element its characters belong to.
  bool in_active_code_page = false;
};

void start_element (GMarkupParseContext *, const char *name, const char **names, const char **values,
                    gpointer data, GError **)
{
  auto *facts = static_cast<manifest_facts *> (data);
  if (g_strcmp0 (name, "activeCodePage") == 0)
    facts->in_active_code_page = true;
  // names and values run in parallel, and a null name ends both.
  for (int i = 0; names[i] != nullptr; i++)
    {
      if (g_strcmp0 (name, "supportedOS") == 0 && g_strcmp0 (names[i], "Id") == 0)
        facts->supported_os.insert (values[i]);
      if (g_strcmp0 (name, "requestedExecutionLevel") == 0)
        facts->execution_level[names[i]] = values[i];
    }
}

void end_element (GMarkupParseContext *, const char *name, gpointer data, GError **)
{
  if (g_strcmp0 (name, "activeCodePage") == 0)
    static_cast<manifest_facts *> (data)->in_active_code_page = false;
}

// GMarkup's text is not NUL-terminated, so the length must be used. Appending keeps all the
// pieces: surrounding spaces or a second activeCodePage element would make the value differ from
// "UTF-8".
void text (GMarkupParseContext *, const char *text, gsize length, gpointer data, GError **)
{
  auto *facts = static_cast<manifest_facts *> (data);
  if (facts->in_active_code_page)
    facts->active_code_page.append (text, length);
}

TEST (Manifest, CarriesTheProcessSettings)
{
  g_text contents;
  gsize length = 0;
  ASSERT_TRUE (g_file_get_contents (MANIFEST_FILE, out_ptr (contents), &length, nullptr));

  GMarkupParser parser = { start_element, end_element, text, nullptr, nullptr };
  manifest_facts facts;
  // The context keeps a pointer to facts, which is declared earlier and so is destroyed later.
  g_unique<GMarkupParseContext> context (
      g_markup_parse_context_new (&parser, G_MARKUP_PREFIX_ERROR_POSITION, &facts, nullptr));
  g_unique<GError> error;
  // end_parse reports a document that stops with elements still open. It runs only if the first
  // call succeeded, so error is set at most once.
  bool parsed = g_markup_parse_context_parse (context.get (), contents.get (), (gssize) length, out_ptr (error))
                && g_markup_parse_context_end_parse (context.get (), out_ptr (error));
  EXPECT_TRUE (parsed) << (error ? error->message : "");

  EXPECT_EQ (facts.active_code_page, "UTF-8");
  // Both sides must match exactly: an added identifier fails the test just as a missing one does.
  EXPECT_EQ (facts.supported_os, (std::set<std::string>{
                                     "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                                     "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                                     "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                                     "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                                     "{e2011457-1546-43c5-a5fe-008deee3d3f0}" }));
  // Indexing the map with an absent attribute gives an empty string, so a missing setting fails
  // the comparison.
  EXPECT_EQ (facts.execution_level["level"], "asInvoker");
  EXPECT_EQ (facts.execution_level["uiAccess"], "false");
}

TEST (Manifest, ResourceScriptEmbedsItAsResourceOneInUsEnglish)
{
  g_text contents;
  ASSERT_TRUE (g_file_get_contents (MANIFEST_RC_FILE, out_ptr (contents), nullptr, nullptr));
  std::string script (contents.get ());
  // These are plain substring searches, so even a change of spacing in the script fails them.
  EXPECT_NE (script.find ("LANGUAGE 0x09, 0x01"), std::string::npos);
  EXPECT_NE (script.find ("1 RT_MANIFEST \"busquill.manifest\""), std::string::npos);
}

}  // namespace
