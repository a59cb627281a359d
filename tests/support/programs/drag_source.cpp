// drag_source URI NOTES: a window of another client at the top left corner of the screen from
// which a person's drag carries URI (as a URI list and as text), as a link dragged out of a
// browser or a file manager does, over the real XDND protocol. It writes "ready" to NOTES once
// its window is on screen, "failed" if a drag failed, and "ended" once a drag is over.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string uri, notes;

void note(const char* what) {
    if (FILE* f = std::fopen(notes.c_str(), "a")) {
        std::fprintf(f, "%s\n", what);
        std::fclose(f);
    }
}

void give(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
    if (info == 0) {
        gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
        gtk_selection_data_set_uris(data, uris);
    } else {
        gtk_selection_data_set_text(data, uri.c_str(), -1);
    }
}

gboolean failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
    note("failed");
    return TRUE;
}

void ended(GtkWidget*, GdkDragContext*, gpointer) { note("ended"); }

gboolean mapped(GtkWidget*, GdkEvent*, gpointer) {
    note("ready");
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: drag_source URI NOTES\n");
        return 2;
    }
    uri = argv[1];
    notes = argv[2];
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}, {const_cast<gchar*>("text/plain"), 0, 1}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 2, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give), nullptr);
    g_signal_connect(box, "drag-failed", G_CALLBACK(failed), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(ended), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
