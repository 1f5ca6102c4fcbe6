/*
 * Turns a file URL into a GFile, reads its content type through GIO, finds the default application
 * for that type and launches it with the one file. Each GIO object sits in a unique_ptr with a
 * matching deleter, so every early return releases what was made so far.
 */
#include "platform/workspace/open_url.h"

#include <gio/gio.h>

#include <memory>

namespace qv::platform {
namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

}  // namespace

bool openURL(const std::string& url) {
  Ref<GFile> file(g_file_new_for_uri(url.c_str()));
  if (!g_file_has_uri_scheme(file.get(), "file") || !g_file_is_native(file.get())) return false;

  GError* raw = nullptr;
  Ref<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                        G_FILE_QUERY_INFO_NONE, nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (info == nullptr) return false;
  const char* type = g_file_info_get_content_type(info.get());
  if (type == nullptr) return false;

  Ref<GAppInfo> app(g_app_info_get_default_for_type(type, FALSE));
  if (app == nullptr) return false;

  // A one-element GList on the stack is enough here, so the list itself is never allocated or
  // freed.
  GList files{file.get(), nullptr, nullptr};
  raw = nullptr;
  const gboolean started = g_app_info_launch(app.get(), &files, nullptr, &raw);
  error.reset(raw);
  return started != FALSE;
}

}  // namespace qv::platform
