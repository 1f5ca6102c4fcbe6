#include "platform/workspace/workspace.h"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qv::platform::workspace {
namespace {

constexpr char kFileManager[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";
// The bus daemon answers these itself; the file manager is never waited for.
constexpr int kBusDaemonTimeoutMs = 5000;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using OwnedVariant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

// One connection of our own per bus address, kept for the life of the process: a call
// that makes the bus start a file manager waits in the bus until the file manager
// runs, and the bus drops it when its sender has gone. The process-wide shared
// connection of GIO is never changed or closed.
Owned<GDBusConnection> Connect(const RevealOptions& options) {
  GError* raw = nullptr;
  std::string address = options.busAddress;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (found == nullptr) return nullptr;
    address = found;
    g_free(found);
  }
  static std::mutex mutex;
  // Never destroyed: the bus's worker thread may still use them while the process ends.
  static auto* kept = new std::map<std::string, Owned<GDBusConnection>>();
  const std::lock_guard<std::mutex> hold(mutex);
  Owned<GDBusConnection>& slot = (*kept)[address];
  if (!slot || g_dbus_connection_is_closed(slot.get())) {
    raw = nullptr;
    slot.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (slot) g_dbus_connection_set_exit_on_close(slot.get(), FALSE);
  }
  if (!slot) return nullptr;
  return Owned<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(slot.get())));
}

OwnedVariant AskBus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* replyType) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, arguments,
                                                G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                kBusDaemonTimeoutMs, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> error(raw);
  return OwnedVariant(reply);
}

// A file manager runs under the name, or the bus can start one.
bool FileManagerReachable(GDBusConnection* bus) {
  if (OwnedVariant owned = AskBus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), "(b)")) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    if (has) return true;
  }
  OwnedVariant names = AskBus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!names) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_loop(iter, "&s", &name)) found = g_strcmp0(name, kFileManager) == 0;
  g_variant_iter_free(iter);
  return found;
}

// ShowItems with no reply expected: the call is on its way once the connection has
// written it.
bool ShowItems(GDBusConnection* bus, const std::string& uri) {
  Owned<GDBusMessage> message(g_dbus_message_new_method_call(kFileManager, kFileManagerPath, kFileManager, "ShowItems"));
  const gchar* uris[] = {uri.c_str(), nullptr};
  g_dbus_message_set_body(message.get(), g_variant_new("(^ass)", uris, ""));
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  GError* raw = nullptr;
  bool sent = g_dbus_connection_send_message(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> error(raw);
  raw = nullptr;
  sent = sent && g_dbus_connection_flush_sync(bus, nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> flushError(raw);
  return sent;
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string FileURI(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

Revealed RevealFile(const std::string& path, const RevealOptions& options) {
  if (Owned<GDBusConnection> bus = Connect(options)) {
    if (FileManagerReachable(bus.get()) && ShowItems(bus.get(), FileURI(path))) return Revealed::kFileManager;
  }
  GError* raw = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(FileURI(Folder(path)).c_str(), nullptr, &raw);
  std::unique_ptr<GError, ErrorFree> error(raw);
  return opened ? Revealed::kFolderOpened : Revealed::kNothing;
}

}  // namespace qv::platform::workspace
