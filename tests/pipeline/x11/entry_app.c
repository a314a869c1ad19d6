/* A one-field GTK window for the X11 tests: it takes the keyboard focus,
 * writes the field's text to the file named by its first argument whenever
 * the text changes, and appends the name of every key pressed in it to
 * "<file>.keys", a line each. When "<file>.stall" exists at a key press, the
 * window removes it and stops for the number of milliseconds it holds, as a
 * busy application does: the events behind that key wait unread meanwhile.
 * Ends on SIGTERM. */
#include <gtk/gtk.h>
#include <stdio.h>

static const char* out_path;

static void on_changed(GtkEditable* e, gpointer data) {
  (void)data;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.part", out_path);
  FILE* f = fopen(tmp, "w");
  if (!f) return;
  fputs(gtk_entry_get_text(GTK_ENTRY(e)), f);
  fclose(f);
  rename(tmp, out_path);
}

static gboolean on_key_press(GtkWidget* w, GdkEventKey* event, gpointer data) {
  (void)w;
  (void)data;
  char path[4096];
  snprintf(path, sizeof path, "%s.keys", out_path);
  FILE* f = fopen(path, "a");
  if (f) {
    const char* name = gdk_keyval_name(event->keyval);
    fprintf(f, "%s\n", name ? name : "?");
    fclose(f);
  }
  char stall[4096];
  snprintf(stall, sizeof stall, "%s.stall", out_path);
  f = fopen(stall, "r");
  if (f) {
    long ms = 0;
    if (fscanf(f, "%ld", &ms) != 1) ms = 0;
    fclose(f);
    remove(stall);
    if (ms > 0 && ms < 60000) g_usleep((gulong)ms * 1000);
  }
  return FALSE;
}

static gboolean take_focus(gpointer win) {
  gtk_window_present(GTK_WINDOW(win));
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(win)), GDK_CURRENT_TIME);
  return G_SOURCE_CONTINUE;
}

static void on_map(GtkWidget* win, gpointer data) {
  (void)data;
  take_focus(win);
  FILE* f = fopen(out_path, "w");
  if (f) fclose(f);
  char ready[4096];
  snprintf(ready, sizeof ready, "%s.ready", out_path);
  f = fopen(ready, "w");
  if (f) fclose(f);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  out_path = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 600, 80);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(win), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(entry, "key-press-event", G_CALLBACK(on_key_press), NULL);
  g_signal_connect(win, "map", G_CALLBACK(on_map), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(entry);
  /* Without a window manager nobody gives the focus back: keep it. */
  g_timeout_add(200, take_focus, win);
  gtk_main();
  return 0;
}
