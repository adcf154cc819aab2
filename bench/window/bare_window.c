// The floor for the launcher's cold start: one WebKitGTK view in a window of the launcher's
// size and style, showing a trivial page. Nothing else: no custom scheme, no policy, no message
// handler, no worker pool. First paint is reported by the probe preloaded into both programs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Fenêtre nue</title>"
    "<style>body{margin:0;background:#0b1020;color:#fff;font:16px sans-serif}</style></head>"
    "<body><p>Bonjour</p></body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Fenêtre nue");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
