#include "pane_layout.h"

namespace quillet::gtk {

namespace {

constexpr int kLabelWidth = 420;

void makeSmall(GtkWidget* label) {
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_scale_new(PANGO_SCALE_SMALL));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
}

}  // namespace

PaneGrid::PaneGrid() : container_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)), grid_(gtk_grid_new()) {
  gtk_grid_set_row_spacing(GTK_GRID(grid_), 10);
  gtk_grid_set_column_spacing(GTK_GRID(grid_), 12);
  gtk_widget_set_halign(grid_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(grid_, GTK_ALIGN_START);
  gtk_widget_set_margin_top(grid_, 24);
  gtk_widget_set_margin_bottom(grid_, 24);
  gtk_widget_set_margin_start(grid_, 24);
  gtk_widget_set_margin_end(grid_, 24);
  gtk_box_pack_start(GTK_BOX(container_), grid_, FALSE, FALSE, 0);
}

int PaneGrid::add(const char* caption, GtkWidget* control) {
  if (caption && *caption) {
    // A caption is a word or two on one line: a wrapping label would be given too little
    // width in the grid and break after "System".
    GtkWidget* label = gtk_label_new(caption);
    gtk_label_set_xalign(GTK_LABEL(label), 1.0);
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    gtk_widget_set_valign(label, GTK_ALIGN_BASELINE);
    gtk_grid_attach(GTK_GRID(grid_), label, 0, rows_, 1, 1);
  }
  // A check button's text stays on one line: the pane (and so the window) is at least as wide
  // as the longest one needs in the desktop's font.
  gtk_widget_set_halign(control, GTK_ALIGN_START);
  gtk_widget_set_valign(control, GTK_ALIGN_BASELINE);
  gtk_grid_attach(GTK_GRID(grid_), control, 1, rows_, 1, 1);
  return rows_++;
}

void PaneGrid::showRow(int row, bool shown) {
  for (int column = 0; column < 2; ++column) {
    if (GtkWidget* cell = gtk_grid_get_child_at(GTK_GRID(grid_), column, row)) {
      gtk_widget_set_no_show_all(cell, !shown);
      gtk_widget_set_visible(cell, shown);
    }
  }
}

GtkWidget* wrappingLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0);
  // About 420 pixels of text before it wraps.
  gtk_label_set_max_width_chars(GTK_LABEL(label), kLabelWidth / 7);
  return label;
}

GtkWidget* explanationLabel(const std::string& text) {
  GtkWidget* label = wrappingLabel(text);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  makeSmall(label);
  return label;
}

void setLabel(GtkWidget* label, const std::string& text, bool warning) {
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  GtkStyleContext* style = gtk_widget_get_style_context(label);
  if (warning) {
    gtk_style_context_remove_class(style, "dim-label");
    gtk_style_context_add_class(style, "error");
  } else {
    gtk_style_context_remove_class(style, "error");
    gtk_style_context_add_class(style, "dim-label");
  }
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_scale_new(PANGO_SCALE_SMALL));
  if (warning) pango_attr_list_insert(attributes, pango_attr_foreground_new(0xe0 * 257, 0x1b * 257, 0x24 * 257));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
}

}  // namespace quillet::gtk
