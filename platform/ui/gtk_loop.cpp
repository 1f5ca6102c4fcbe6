// The GTK backend's loop is GLib's default main context, the one GTK's own
// events arrive on, so windows and the application's work share one thread.
#include "platform/ui/run_loop_core.h"

#include <glib.h>

#include <climits>

namespace qv::platform::detail {
namespace {

class GtkLoopBackend final : public LoopBackend {
 public:
  GtkLoopBackend() : context_(g_main_context_ref(g_main_context_default())) {}
  ~GtkLoopBackend() override { g_main_context_unref(context_); }

  void Wait(std::optional<TimePoint> deadline) override {
    GSource* timeout = nullptr;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        g_main_context_iteration(context_, FALSE);
        return;
      }
      timeout = g_timeout_source_new(static_cast<guint>(left > INT_MAX ? INT_MAX : left));
      g_source_set_callback(timeout, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
                            nullptr, nullptr);
      g_source_attach(timeout, context_);
    }
    // Returns after a wake-up (g_main_context_wakeup also counts when it came
    // before this call), the timeout, or GTK's events were handled.
    g_main_context_iteration(context_, TRUE);
    if (timeout != nullptr) {
      g_source_destroy(timeout);
      g_source_unref(timeout);
    }
  }

  void Wake() override { g_main_context_wakeup(context_); }

  bool DispatchPending() override { return g_main_context_iteration(context_, FALSE) != 0; }

 private:
  GMainContext* context_;
};

}  // namespace

std::unique_ptr<LoopBackend> MakeGtkLoopBackend() { return std::make_unique<GtkLoopBackend>(); }

}  // namespace qv::platform::detail
