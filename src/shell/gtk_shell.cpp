// The shell on GTK 3 and WebKitGTK: one frameless window around one web view, the page served
// from memory and the `ipc` message handler. Only this file knows GTK, and it only calls it: the
// rules and the texts of every action are in shell.cpp, the GL probe in renderer_probe.cpp.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "shell/renderer_probe.hpp"
#include "shell/shell.hpp"

namespace meridane::shell {
namespace {

// A closure on the heap, so that it can pass through GLib's untyped callback pointer. The GLib
// source that carries it owns it until delete_task runs.
struct Task {
  std::function<void()> run;
};

gboolean run_task(gpointer data) {
  static_cast<Task*>(data)->run();
  // One run is enough: the source is removed, and GLib then calls delete_task. A source dropped
  // before it ran is freed the same way.
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

// Safe from any thread: GLib's default context takes sources from everywhere.
void post_to_main(std::function<void()> run) {
  // An idle source normally runs at the lower G_PRIORITY_DEFAULT_IDLE; at default priority the
  // work is not held back behind GTK's resizing and redrawing.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(run)}, delete_task);
}

// `delay` must not be negative, since the cast to guint would turn it into a very long wait.
void post_later_to_main(std::chrono::milliseconds delay, std::function<void()> run) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task,
                     new Task{std::move(run)}, delete_task);
}

void delete_string(gpointer data) { delete static_cast<std::string*>(data); }

// The toolkit's words for a failure, empty when it gave none; the error is freed.
std::string take_message(GError* error) {
  if (error == nullptr) return {};
  std::string message = error->message != nullptr ? error->message : "";
  g_error_free(error);
  return message;
}

// Answers a request of one of the view's schemes with `served`, or with its failure under `code`.
void finish_request(WebKitURISchemeRequest* request, Result<ServedAsset> served, gint code) {
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body has to outlive this function because WebKit reads the stream later. It moves to a
  // heap string that the GBytes borrow without a copy, and delete_string frees it when the last
  // reference to the bytes goes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), delete_string, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Carries out the base class's actions with GTK calls and passes GTK and WebKit signals back to
// it. The signal handlers are static because GLib calls plain functions; those that need the shell
// get it as `self`, so the shell has to outlive the objects that can still call them. The hooks
// that use `window_` or `view_` without a test need an open window; has_window() tells whether
// there is one.
class GtkShell final : public Shell {
 public:
  GtkShell() : Shell(post_to_main, post_later_to_main, compositing_has_gpu) {}
  ~GtkShell() override;

 protected:
  [[nodiscard]] std::expected<void, WindowPart> open_window_impl(const std::string& url) override;
  void show_impl() override;
  bool has_window() const override { return window_ != nullptr; }
  void run_main_loop() override { gtk_main(); }
  void quit_main_loop() override { gtk_main_quit(); }
  void evaluate_script(const std::string& script) override;
  void minimize_impl() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  bool is_maximized() const override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
  void maximize_impl() override { gtk_window_maximize(GTK_WINDOW(window_)); }
  void unmaximize_impl() override { gtk_window_unmaximize(GTK_WINDOW(window_)); }
  void close_impl() override { gtk_window_close(GTK_WINDOW(window_)); }
  void start_dragging_impl() override;
  ToolkitResult open_url_impl(const std::string& url) override;
  ToolkitResult reveal_item_impl(const std::string& path) override;

 private:
  bool make_context();
  bool make_content();
  bool make_view();
  void dress_window();
  void connect_signals();
  // The opener's dialogs go in front of the window while there is one.
  GtkWindow* parent_window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_ipc(WebKitUserContentManager* manager, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer self);
#if defined(MERIDANE_E2E) && MERIDANE_E2E
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer self);
#endif

  // This and `content_` are references the shell owns until its destructor; the view holds its own
  // references to both.
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Floating after construction, then owned by the window that contains it; on_destroy clears it
  // together with `window_`, and the destructor does not release it.
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;  // owned by GTK once shown; cleared on destroy

  // The last press on the view, which a move drag starts from.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  Press press_;
};

GtkShell::~GtkShell() {
  // The window goes first: destroying it runs on_destroy at once, while this object is still a
  // whole GtkShell, and that takes the view down before the context and the content manager lose
  // their references here.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
}

std::expected<void, Shell::WindowPart> GtkShell::open_window_impl(const std::string& url) {
  // GLib takes the name once per process; later shells (tests build several) keep it.
  if (g_strcmp0(g_get_application_name(), config().window.title.c_str()) != 0) {
    g_set_application_name(config().window.title.c_str());
  }
  // The view is constructed with the context and the content manager, so both have to exist first.
  // An early return leaves what was already made in the fields for the destructor to release.
  if (!make_context()) return std::unexpected(WindowPart::web_context);
  if (!make_content()) return std::unexpected(WindowPart::command_channel);
  if (!make_view()) return std::unexpected(WindowPart::web_view);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) {
    // No container has adopted the view yet, so its reference is still floating: sinking it makes
    // it a real one, which the next call drops to destroy the view.
    g_object_ref_sink(view_);
    g_object_unref(view_);
    view_ = nullptr;
    return std::unexpected(WindowPart::window);
  }
  dress_window();
  // Connected before loading starts, so that the first navigation already passes on_decide_policy,
  // and before show_impl can realize the window, so that on_realize is not missed.
  connect_signals();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

bool GtkShell::make_context() {
  context_ = webkit_web_context_new();
  if (context_ == nullptr) return false;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_web_context_register_uri_scheme(context_, "app", on_app_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_web_context_register_uri_scheme(context_, "asset", on_asset_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
#if defined(MERIDANE_E2E) && MERIDANE_E2E
  if (config().automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif
  return true;
}

bool GtkShell::make_content() {
  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ipc",
                                                                              nullptr)) {
    return false;
  }
  // No view uses the manager yet, so no message can arrive between registering the name and
  // connecting the handler. The part after "::" restricts the signal to the "ipc" handler.
  g_signal_connect(content_, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), this);
  return true;
}

bool GtkShell::make_view() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config().developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Automation control is fixed at construction: the view WebDriver drives is this one.
  GObject* view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW,              //
                                        "web-context", context_,           //
                                        "user-content-manager", content_,  //
                                        "settings", settings,              //
                                        "is-controlled-by-automation",     //
                                        static_cast<gboolean>(config().automation), nullptr));
  g_object_unref(settings);
  if (view == nullptr) return false;
  view_ = WEBKIT_WEB_VIEW(view);
  return true;
}

void GtkShell::dress_window() {
  const WindowConfig& w = config().window;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_widget_set_name(window_, w.label.c_str());
  gtk_window_set_role(window, w.label.c_str());
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  if (w.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, w.decorations);
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_deletable(window, w.closable);
  gtk_window_set_keep_above(window, w.always_on_top);
  // Transparency takes three steps: a visual with an alpha channel, no background painted by GTK,
  // and a clear background in the view. The visual counts only if it is set before the window is
  // realized, and is null on a screen without one, where the window keeps its default visual.
  if (w.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, rgba);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view_, &clear);
  }
}

void GtkShell::connect_signals() {
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

void GtkShell::show_impl() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::evaluate_script(const std::string& script) {
  // The size is passed, so the script need not end at a null byte. The last null is the user data:
  // on_evaluated gets no shell pointer and so does not depend on the shell still existing.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, nullptr);
}

void GtkShell::on_evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) script_failed(take_message(error));
}

void GtkShell::start_dragging_impl() {
  // The window manager needs the button, root position and time of the press behind the drag; no
  // event is at hand here, so they come from what on_button_press stored.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), press_.x_root,
                             press_.y_root, press_.time);
}

Shell::ToolkitResult GtkShell::open_url_impl(const std::string& url) {
  GError* error = nullptr;
  if (gtk_show_uri_on_window(parent_window(), url.c_str(), GDK_CURRENT_TIME, &error)) return {};
  return std::unexpected(take_message(error));
}

// GTK has no way to select an item in the file manager: it shows the folder that holds it.
Shell::ToolkitResult GtkShell::reveal_item_impl(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFile* parent = g_file_get_parent(file);
  char* uri = g_file_get_uri(parent != nullptr ? parent : file);
  GError* error = nullptr;
  const gboolean shown = gtk_show_uri_on_window(parent_window(), uri, GDK_CURRENT_TIME, &error);
  g_free(uri);
  if (parent != nullptr) g_object_unref(parent);
  g_object_unref(file);
  if (shown) return {};
  return std::unexpected(take_message(error));
}

void GtkShell::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  finish_request(request, static_cast<GtkShell*>(self)->serve_page(path != nullptr ? path : ""),
                 G_IO_ERROR_FAILED);
}

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  // The request's path is not passed on, so the answer cannot depend on it; a failure is reported
  // as permission denied.
  finish_request(request, serve_local_file(), G_IO_ERROR_PERMISSION_DENIED);
}

gboolean GtkShell::on_ipc(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  std::optional<std::string> text;
  // A message that is not a string goes on as an empty optional, so that receive() can tell it
  // from an empty string.
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars != nullptr ? chars : "";
    g_free(chars);
  }
  // The references are given back once the answer is returned.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // The answer may come after this handler has returned, hence the extra references. The callback
  // must run exactly once: without a call the reply and the context leak, and a second call would
  // drop references it no longer has. It uses WebKit objects, so it belongs on the main thread.
  shell->receive(text, [reply, js](const std::string& wire) {
    JSCValue* answer = jsc_value_new_string(js, wire.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const Navigation kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                              ? Navigation::new_window
                              : Navigation::same_view;
  // FALSE lets WebKit go on with its default; a refused navigation is ignored explicitly and TRUE
  // stops further handlers. A missing address is judged as an empty one.
  if (static_cast<GtkShell*>(self)->may_navigate(uri != nullptr ? uri : "", kind)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer self) {
  return static_cast<GtkShell*>(self)->context_menu_allowed() ? FALSE : TRUE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // GDK reports a double click as two ordinary presses plus a GDK_2BUTTON_PRESS; the extra event
  // is skipped, so that each physical press counts once.
  if (event->type == GDK_BUTTON_PRESS) {
    shell->press_ = Press{event->button, static_cast<gint>(event->x_root),
                          static_cast<gint>(event->y_root), event->time};
    shell->pointer_pressed();
  }
  return FALSE;  // the page still gets its mousedown
}

gboolean GtkShell::on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<GtkShell*>(self)->pointer_released();
  return FALSE;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Destroying the window runs on_destroy before this returns, so `window_` is null afterwards;
  // the test covers a close that comes when it is already gone.
  if (shell->window_ != nullptr) gtk_widget_destroy(shell->window_);
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // WebKit also reports a failed load as finished, so page_loaded() does not mean that the page
  // arrived.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShell*>(self)->page_loaded();
}

void GtkShell::on_realize(GtkWidget* widget, gpointer self) {
  const WindowConfig& w = static_cast<GtkShell*>(self)->config().window;
  // Window managers that read the Motif hints drop the maximise button; most ignore the
  // function list, hence the window-state handler as well.
  int functions = GDK_FUNC_MOVE;
  if (w.resizable) functions |= GDK_FUNC_RESIZE;
  if (w.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (w.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (w.closable) functions |= GDK_FUNC_CLOSE;
  // The GdkWindow exists only once the widget is realized, which is why the hints are set here and
  // not in dress_window. With the default configuration they are move, resize, minimise and close.
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // `new_window_state` is the whole state, not the change, so window_maximized() can be called
  // again when another state bit changes while the window stays maximised.
  if ((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    static_cast<GtkShell*>(self)->window_maximized();
  }
  return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Cleared before window_closed(), so that has_window() is already false there and nothing
  // reaches for dying widgets. There is no unref: the window releases the view itself.
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->window_closed();
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer) {
  web_process_ended(reason == WEBKIT_WEB_PROCESS_CRASHED);
}

#if defined(MERIDANE_E2E) && MERIDANE_E2E
void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->config().product_name.c_str());
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  // Parts the version lacks stay 0: "2.5" is reported as 2.5.0, and text after the third number is
  // ignored.
  std::sscanf(shell->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  // WebDriver gets the window's existing view instead of a new one; WebKit requires it to have
  // been built as controlled by automation, which make_view does from the same setting.
  return static_cast<GtkShell*>(self)->view_;
}
#endif

}  // namespace

Result<std::unique_ptr<Shell>> create_shell() {
  prefer_shared_memory_renderer_without_gpu();
  // A name already set is kept. GTK derives the window class from it, so it has to be in place
  // before GTK is initialised.
  if (g_get_prgname() == nullptr) g_set_prgname(AppConfig{}.product_name.c_str());
  // Unlike gtk_init, this returns when no display can be opened instead of ending the process, so
  // the caller gets an error built from DISPLAY, or from an empty string when it is unset.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(display_unavailable(display != nullptr ? display : ""));
  }
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>());
}

}  // namespace meridane::shell
