// The shell on GTK 3 and WebKitGTK: one frameless window around one web view, the page served
// from memory and the `ipc` message handler. Only this file knows GTK; what every backend shares
// is in shell.cpp.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "shell/compositing.hpp"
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

void post_later_to_main(std::chrono::milliseconds delay, std::function<void()> run) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task,
                     new Task{std::move(run)}, delete_task);
}

void delete_string(gpointer data) { delete static_cast<std::string*>(data); }

bool has_extension(const char* extensions, std::string_view name) {
  if (extensions == nullptr) return false;
  for (std::string_view rest = extensions; !rest.empty();) {
    const size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Whether EGL sees a device that could be a GPU: one with a DRM node that is not its software
// rasteriser. Cheap, with no GL driver to load; true when EGL cannot enumerate its devices.
bool egl_may_have_gpu() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_EXT_device_enumeration") ||
      !has_extension(client, "EGL_EXT_device_query")) {
    return true;
  }
  auto query_devices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLint count = 0;
  if (query_devices == nullptr || query_string == nullptr ||
      query_devices(0, nullptr, &count) == EGL_FALSE) {
    return true;
  }
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(std::max(count, 0)));
  if (query_devices(count, devices.data(), &count) == EGL_FALSE) return true;
  devices.resize(static_cast<size_t>(std::max(count, 0)));
  return std::any_of(devices.begin(), devices.end(), [&](EGLDeviceEXT device) {
    const char* extensions = query_string(device, EGL_EXTENSIONS);
    return !has_extension(extensions, "EGL_MESA_device_software") &&
           (has_extension(extensions, "EGL_EXT_device_drm") ||
            has_extension(extensions, "EGL_EXT_device_drm_render_node"));
  });
}

// The GL_RENDERER of the GL that EGL gives this machine, or nothing when there is no such GL.
// WebKit picks its GPU the same way: a render node when there is one, else Mesa's software
// rasteriser, which is what the surfaceless platform gives as well.
std::string egl_renderer() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  EGLDisplay display =
      has_extension(client, "EGL_MESA_platform_surfaceless")
          ? eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
          : eglGetDisplay(EGL_DEFAULT_DISPLAY);
  // Never terminated: EGL gives every caller in the process the same display, and WebKit may
  // be using it.
  if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) == EGL_FALSE ||
      eglBindAPI(EGL_OPENGL_ES_API) == EGL_FALSE) {
    return {};
  }
  const EGLint config_wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                  EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (eglChooseConfig(display, config_wanted, &config, 1, &configs) == EGL_FALSE || configs < 1) {
    return {};
  }
  const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_wanted);
  if (context == EGL_NO_CONTEXT) return {};
  EGLSurface surface = EGL_NO_SURFACE;
  if (!has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, size);
  }
  std::string renderer;
  // Through EGL rather than a link to GLES: libEGL is in the process already, with WebKit.
  using GetString = const unsigned char* (*)(unsigned int);
  constexpr unsigned int kGlRenderer = 0x1F01;
  auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
  if (get_string != nullptr && eglMakeCurrent(display, surface, surface, context) == EGL_TRUE) {
    if (const unsigned char* text = get_string(kGlRenderer)) {
      renderer = reinterpret_cast<const char*>(text);
    }
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  eglDestroyContext(display, context);
  eglReleaseThread();
  return renderer;
}

// Whether WebKit composites this window on a GPU: not when its compositing is switched off, and
// not when the GL it would get draws on the CPU.
bool compositing_has_gpu() {
  const char* disabled = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (disabled != nullptr && std::strcmp(disabled, "0") != 0) {
    log_line(kLogTag, "Composition: logicielle (WEBKIT_DISABLE_COMPOSITING_MODE)");
    return false;
  }
  // Without a GPU device there is nothing to ask a GL driver. Loading one (llvmpipe brings all
  // of LLVM) while WebKit presents its first frames delayed them by most of a second here.
  if (!egl_may_have_gpu()) {
    log_line(kLogTag, "Composition: logicielle (aucun GPU parmi les périphériques EGL)");
    return false;
  }
  // A device that may be a GPU: its GL says whether it draws there (a virtual card without 3D
  // falls back to llvmpipe).
  const std::string renderer = egl_renderer();
  const bool gpu = renders_on_gpu(renderer);
  log_line(kLogTag, std::string("Composition: ") + (gpu ? "GPU" : "logicielle") + " (" +
                        (renderer.empty() ? "aucun rendu EGL" : renderer) + ")");
  return gpu;
}

class GtkShell final : public Shell {
 public:
  GtkShell() : Shell(post_to_main, post_later_to_main, compositing_has_gpu) {}
  ~GtkShell() override;

  Result<void> minimize() override;
  Result<void> toggle_maximize() override;
  Result<void> close() override;
  Result<void> start_dragging() override;
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal_item(const std::string& path) override;

 protected:
  Result<void> open_window() override;
  bool has_window() const override { return window_ != nullptr; }
  void run_main_loop() override { gtk_main(); }
  void quit_main_loop() override { gtk_main_quit(); }
  void evaluate_script(const std::string& script) override;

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

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;  // owned by GTK once shown; cleared on destroy

  // The last press on the view: a move drag must start from a button that is still down.
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> press_;
};

GtkShell::~GtkShell() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
}

Result<void> GtkShell::open_window() {
  // GLib takes the name once per process; later shells (tests build several) keep it.
  if (g_strcmp0(g_get_application_name(), config().window.title.c_str()) != 0) {
    g_set_application_name(config().window.title.c_str());
  }

  context_ = webkit_web_context_new();
  if (context_ == nullptr) return fail("contexte web impossible à créer");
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

  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ipc",
                                                                              nullptr)) {
    return fail("canal de commandes impossible à créer");
  }
  g_signal_connect(content_, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), this);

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
  if (view == nullptr) return fail("vue web impossible à créer");
  view_ = WEBKIT_WEB_VIEW(view);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) {
    g_object_ref_sink(view);
    g_object_unref(view);
    view_ = nullptr;
    return fail("fenêtre impossible à créer");
  }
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
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, start_url(config()).c_str());
  if (w.visible) {
    gtk_widget_show_all(window_);
    gtk_window_present(window);
  }
  return {};
}

void GtkShell::evaluate_script(const std::string& script) {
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
  if (!config().window.minimizable) return fail("Action non autorisée: window:minimize");
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkShell::toggle_maximize() {
  if (window_ == nullptr) return fail("la fenêtre est fermée");
  // A window that may not be maximised answers without changing anything.
  if (!config().window.maximizable) return {};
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
  auto served = serve(shell->config().page, path != nullptr ? path : "/");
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
  // The references are given back once the answer is returned.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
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
  auto* shell = static_cast<GtkShell*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  // One window only, and the page never leaves its own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      !is_within_origin(shell->origin(), target)) {
    log_line(kLogTag, "Navigation refusée: " + std::string(target));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer self) {
  return static_cast<GtkShell*>(self)->config().context_menu ? FALSE : TRUE;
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

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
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
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean GtkShell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
  const WindowConfig& w = static_cast<GtkShell*>(self)->config().window;
  if (!w.maximizable && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
  }
  return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  shell->press_.reset();
  shell->window_closed();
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
  webkit_application_info_set_name(info, shell->config().product_name.c_str());
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  std::sscanf(shell->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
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

// Without a GPU, WebKit's DMA-BUF renderer rasterises and composites the page in Mesa's software
// GL: during a download that took most of a core, with frames half a second apart, and the
// download slowed by the core it lost. WebKit's shared-memory renderer paints the same page on
// the CPU for a fraction of that. WebKit takes this choice from the environment only, so it is
// made before GTK and WebKit start threads that may read the environment. A choice the user made
// stays.
void prefer_shared_memory_renderer_without_gpu() {
  constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (std::getenv(kVariable) != nullptr || egl_may_have_gpu()) return;
  setenv(kVariable, "1", 0);
}

}  // namespace

Result<std::unique_ptr<Shell>> create_shell() {
  prefer_shared_memory_renderer_without_gpu();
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
