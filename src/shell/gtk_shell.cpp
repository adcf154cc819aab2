// The shell on GTK 3 and WebKitGTK: one frameless window around one web view, the page served
// from memory, the `ipc` message handler and the event flush. Only this file knows GTK.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "shell/events.hpp"
#include "shell/shell.hpp"

namespace meridane::shell {
namespace {

constexpr std::string_view kLogTag = "shell";

struct Task {
  std::function<void()> run;
};

gboolean run_task(gpointer data) {
  static_cast<Task*>(data)->run();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

// Safe from any thread: GLib's default context takes sources from everywhere.
void post_to_main(std::function<void()> run) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(run)}, delete_task);
}

void delete_string(gpointer data) { delete static_cast<std::string*>(data); }

// Answers one page call; consumes the references taken when the call arrived.
void reply_on_main(WebKitScriptMessageReply* reply, JSCContext* js, std::string wire) {
  post_to_main([reply, js, wire = std::move(wire)] {
    JSCValue* value = jsc_value_new_string(js, wire.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
}

class GtkShell final : public Shell {
 public:
  GtkShell() = default;
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void register_opener(std::filesystem::path reveal_root) override {
    opener_ = OpenerScope{std::move(reveal_root)};
  }
  void set_command_handler(CommandHandler handler) override { commands_ = std::move(handler); }
  Result<void> build(const AppConfig& config) override;
  int run_loop() override;
  void post(std::function<void()> task) override;

  Result<void> emit(std::string_view event, std::string payload_json) override;
  void request_exit(int code) override;

  Result<void> minimize() override;
  Result<void> toggle_maximize() override;
  Result<void> close() override;
  Result<void> start_dragging() override;
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal_item(const std::string& path) override;

 private:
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

  void flush_events();
  void quit();

  AppConfig config_;
  std::string origin_;
  CommandHandler commands_;
  std::optional<OpenerScope> opener_;
  EventQueue events_;

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;  // owned by GTK once shown; cleared on destroy

  int exit_code_ = 0;
  int loop_depth_ = 0;
  bool quit_pending_ = false;

  // The last press on the view: a move drag must start from a button that is still down.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> press_;

  // Posted tasks that outlive the shell (only in tests, which build several) must not run.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

GtkShell::~GtkShell() {
  events_.close();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
}

void GtkShell::post(std::function<void()> task) {
  post_to_main([alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
    if (alive.lock()) task();
  });
}

Result<void> GtkShell::build(const AppConfig& config) {
  if (window_ != nullptr) return fail("la fenêtre existe déjà");
  config_ = config;
  origin_ = page_origin(config_);
  // GLib takes the name once per process; later shells (tests build several) keep it.
  if (g_strcmp0(g_get_application_name(), config_.window.title.c_str()) != 0) {
    g_set_application_name(config_.window.title.c_str());
  }

  context_ = webkit_web_context_new();
  if (context_ == nullptr) return fail("contexte web impossible à créer");
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_web_context_register_uri_scheme(context_, "app", on_app_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_web_context_register_uri_scheme(context_, "asset", on_asset_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
#if defined(MERIDANE_E2E) && MERIDANE_E2E
  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ipc",
                                                                              nullptr)) {
    return fail("canal de commandes impossible à créer");
  }
  g_signal_connect(content_, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config_.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Automation control is fixed at construction: the view WebDriver drives is this one.
  GObject* view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW,              //
                                        "web-context", context_,           //
                                        "user-content-manager", content_,  //
                                        "settings", settings,              //
                                        "is-controlled-by-automation",     //
                                        static_cast<gboolean>(config_.automation), nullptr));
  g_object_unref(settings);
  if (view == nullptr) return fail("vue web impossible à créer");
  view_ = WEBKIT_WEB_VIEW(view);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) {
    g_object_ref_sink(view);
    g_object_unref(view);
    view_ = nullptr;
    return fail("fenêtre impossible à créer");
  }
  const WindowConfig& w = config_.window;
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
  if (w.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, rgba);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, start_url(config_).c_str());
  if (w.visible) {
    gtk_widget_show_all(window_);
    gtk_window_present(window);
  }
  return {};
}

int GtkShell::run_loop() {
  if (window_ == nullptr) return exit_code_;
  if (quit_pending_) {
    quit_pending_ = false;
    return exit_code_;
  }
  ++loop_depth_;
  gtk_main();
  --loop_depth_;
  quit_pending_ = false;
  return exit_code_;
}

void GtkShell::quit() {
  if (loop_depth_ > 0) {
    gtk_main_quit();
  } else {
    quit_pending_ = true;
  }
}

void GtkShell::request_exit(int code) {
  post([this, code] {
    exit_code_ = code;
    quit();
  });
}

Result<void> GtkShell::emit(std::string_view event, std::string payload_json) {
  auto queued = events_.push(event, payload_json);
  if (!queued) return fail(queued.error());
  if (*queued) post([this] { flush_events(); });
  return {};
}

void GtkShell::flush_events() {
  const std::string script = events_.take_script();
  if (script.empty() || view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, nullptr);
}

void GtkShell::on_evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    log_line(kLogTag, std::string("Erreur émission événement: ") + error->message);
    g_error_free(error);
  }
}

Result<void> GtkShell::minimize() {
  if (window_ == nullptr) return fail("la fenêtre est fermée");
  if (!config_.window.minimizable) return fail("Action non autorisée: window:minimize");
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkShell::toggle_maximize() {
  if (window_ == nullptr) return fail("la fenêtre est fermée");
  // A window that may not be maximised answers without changing anything.
  if (!config_.window.maximizable) return {};
  GtkWindow* window = GTK_WINDOW(window_);
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  return {};
}

Result<void> GtkShell::close() {
  if (window_ == nullptr) return fail("la fenêtre est fermée");
  gtk_window_close(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkShell::start_dragging() {
  if (window_ == nullptr) return fail("la fenêtre est fermée");
  // The button may already be up when a quick click's message arrives: no drag then, because
  // the window manager would keep the window glued to the pointer.
  if (!press_) return {};
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button), press_->x_root,
                             press_->y_root, press_->time);
  press_.reset();
  return {};
}

Result<void> GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, url.c_str(),
                              GDK_CURRENT_TIME, &error)) {
    std::string text = error != nullptr ? error->message : "erreur inconnue";
    if (error != nullptr) g_error_free(error);
    return fail("Impossible d'ouvrir l'adresse: " + text);
  }
  return {};
}

Result<void> GtkShell::reveal_item(const std::string& path) {
  if (!path_exists(path)) return fail("Élément introuvable: " + path);
  // The file manager shows the folder that holds the item.
  GFile* file = g_file_new_for_path(path.c_str());
  GFile* parent = g_file_get_parent(file);
  char* uri = g_file_get_uri(parent != nullptr ? parent : file);
  GError* error = nullptr;
  const gboolean shown = gtk_show_uri_on_window(window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                                uri, GDK_CURRENT_TIME, &error);
  g_free(uri);
  if (parent != nullptr) g_object_unref(parent);
  g_object_unref(file);
  if (!shown) {
    std::string text = error != nullptr ? error->message : "erreur inconnue";
    if (error != nullptr) g_error_free(error);
    return fail("Impossible d'afficher l'élément: " + text);
  }
  return {};
}

void GtkShell::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve(shell->config_.page, path != nullptr ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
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

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  // The local-file scheme exists because the policy names it; the page loads nothing through
  // it, so no path is admitted.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                      "aucun fichier local n'est servi");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

gboolean GtkShell::on_ipc(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars != nullptr ? chars : "";
    g_free(chars);
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  PendingCall call([reply, js](std::string wire) { reply_on_main(reply, js, std::move(wire)); });
  if (!shell->commands_) {
    call.answer(error_wire("Commande inconnue: aucun routeur installé"));
    return TRUE;
  }
  handle_message(text, *shell, shell->opener_, shell->commands_, std::move(call));
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* shell = static_cast<GtkShell*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  // One window only, and the page never leaves its own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      !is_within_origin(shell->origin_, target)) {
    log_line(kLogTag, "Navigation refusée: " + std::string(target));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer self) {
  return static_cast<GtkShell*>(self)->config_.context_menu ? FALSE : TRUE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    shell->press_ = Press{event->button, static_cast<gint>(event->x_root),
                          static_cast<gint>(event->y_root), event->time};
  }
  return FALSE;  // the page still gets its mousedown
}

gboolean GtkShell::on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<GtkShell*>(self)->press_.reset();
  return FALSE;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->window_ != nullptr) gtk_widget_destroy(shell->window_);
}

void GtkShell::on_realize(GtkWidget* widget, gpointer self) {
  const WindowConfig& w = static_cast<GtkShell*>(self)->config_.window;
  // Window managers that read the Motif hints drop the maximise button; most ignore the
  // function list, hence the window-state handler as well.
  int functions = GDK_FUNC_MOVE;
  if (w.resizable) functions |= GDK_FUNC_RESIZE;
  if (w.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (w.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (w.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean GtkShell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
  const WindowConfig& w = static_cast<GtkShell*>(self)->config_.window;
  if (!w.maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
  }
  return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->events_.close();
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->press_.reset();
  shell->quit();
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer) {
  log_line(kLogTag, reason == WEBKIT_WEB_PROCESS_CRASHED ? "Processus web arrêté: plantage"
                                                         : "Processus web arrêté");
}

#if defined(MERIDANE_E2E) && MERIDANE_E2E
void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->config_.product_name.c_str());
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  std::sscanf(shell->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}
#endif

}  // namespace

Result<std::unique_ptr<Shell>> create_shell() {
  if (g_get_prgname() == nullptr) g_set_prgname(AppConfig{}.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      return fail("aucun affichage disponible (DISPLAY n'est pas défini)");
    }
    return fail(std::string("impossible d'ouvrir l'affichage ") + display);
  }
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>());
}

}  // namespace meridane::shell
