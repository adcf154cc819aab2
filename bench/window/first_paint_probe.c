// Preloaded (LD_PRELOAD) into a WebKitGTK program to tell, on standard output, when its page
// first paints: "painted" on a line of its own at the first animation frame whose document has
// text to show. The launcher and the bare window are measured by the same few lines, without a
// hook of their own: the probe enters through the view's first load.
//
// The first frame with text rather than the first frame at all: the launcher's page renders
// through React after its module has run, so its first frames are empty; a bare page has its
// text in the document from the start.
//
// Milestones on the way, for telling where a slow start spends its time: "stage load" (the
// program asks the view for its page), "stage committed" (the page's first bytes are in) and
// "stage dom" (DOMContentLoaded). FIRST_PAINT_PROBE_CSS, when set, is added as a user style
// sheet, to take parts of a page's look out of the measure.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char kHandler[] = "meridaneFirstPaint";

// rAF callbacks run just before the frame they belong to is painted.
static const char kScript[] =
    "(() => {"
    "  const tick = () => {"
    "    if (document.body && document.body.innerText.trim() !== '') {"
    "      window.webkit.messageHandlers.meridaneFirstPaint.postMessage('painted');"
    "    } else {"
    "      requestAnimationFrame(tick);"
    "    }"
    "  };"
    "  requestAnimationFrame(tick);"
    "  document.addEventListener('DOMContentLoaded', () =>"
    "    window.webkit.messageHandlers.meridaneFirstPaint.postMessage('dom'));"
    "})();";

static void say(const char* line) {
  if (write(STDOUT_FILENO, line, strlen(line)) < 0) {
    // Nobody listens: nothing to do.
  }
}

// "painted" is told from the page's side, as its first frame with text begins. The frame still
// has to be rasterised and composited before it shows: "stage presented" is the first time the
// view draws itself after that, i.e. when the frame reaches the window.
static gboolean awaiting_presentation = FALSE;

static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)widget;
  (void)cr;
  (void)data;
  if (awaiting_presentation) {
    awaiting_presentation = FALSE;
    say("stage presented\n");
  }
  return FALSE;
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                       gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (g_strcmp0(text, "painted") == 0) {
    static gboolean told = FALSE;
    if (!told) {
      say("painted\n");
      awaiting_presentation = TRUE;
    }
    told = TRUE;
  } else if (g_strcmp0(text, "dom") == 0) {
    say("stage dom\n");
  } else if (g_str_has_prefix(text, "stage ")) {
    say(text);
    say("\n");
  }
  g_free(text);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_COMMITTED) say("stage committed\n");
}

static void instrument(WebKitWebView* view) {
  static GQuark seen = 0;
  if (seen == 0) seen = g_quark_from_static_string("meridane-first-paint-probe");
  if (g_object_get_qdata(G_OBJECT(view), seen) != NULL) return;
  g_object_set_qdata(G_OBJECT(view), seen, GINT_TO_POINTER(1));
  say("stage load\n");
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), NULL);

  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  if (!webkit_user_content_manager_register_script_message_handler(manager, kHandler)) return;
  g_signal_connect(manager, "script-message-received::meridaneFirstPaint", G_CALLBACK(on_message),
                   NULL);
  WebKitUserScript* script =
      webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  const char* css = getenv("FIRST_PAINT_PROBE_CSS");
  if (css != NULL && *css != '\0') {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        css, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, NULL, NULL);
    webkit_user_content_manager_add_style_sheet(manager, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static void (*real)(WebKitWebView*, const gchar*) = NULL;
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  instrument(view);
  real(view, uri);
}

void webkit_web_view_load_html(WebKitWebView* view, const gchar* content, const gchar* base_uri) {
  static void (*real)(WebKitWebView*, const gchar*, const gchar*) = NULL;
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "webkit_web_view_load_html");
  instrument(view);
  real(view, content, base_uri);
}

// WebKit's own helper processes inherit the environment: keep them free of the probe.
__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }
