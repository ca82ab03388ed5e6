// The GIMP 2.10 plug-in "Alpha Noise…" under Filters ▸ Noise: the GEGL operation
// spallow:alpha-noise as a procedure of GIMP's database, plug-in-spallow-alpha-noise, whose
// arguments are the operation's properties (a choice by its name, as the tool takes it), so
// Script-Fu and batch mode can call it; run interactively, a dialog of the same properties with
// a preview. The arguments and the dialog are read from the operation, the one place the
// controls are declared for GEGL.
#include <gegl-paramspecs.h>
#include <gegl.h>
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <string>
#include <vector>

namespace {

// Besides naming the procedure for scripts, this is the dialog's help id and the key the last
// values are stored under, so changing it breaks callers and loses those values.
constexpr const char* kProcedure = "plug-in-spallow-alpha-noise";
constexpr const char* kOperation = "spallow:alpha-noise";
constexpr const char* kLabel = "Alpha Noise";
// Query lists these three first and Run skips them to reach the properties, so the two have to
// change together.
constexpr int kFixedArguments = 3;  // run-mode, image, drawable

// The operation's properties, in its order: each one's value as a double (an enum's value, an
// int or a double), as the last run left them.
struct Settings {
  // The two lists run in step: values[i] belongs to properties[i], and the loops over them rely on
  // it. The specs are borrowed from the operation's class and are not freed here. A double holds
  // any gint exactly.
  std::vector<GParamSpec*> properties;
  std::vector<double> values;
};

bool IsChoice(const GParamSpec* p) {
  return G_IS_PARAM_SPEC_ENUM(p);
}

// Gives the properties with their default values. GEGL has to be initialised and the operation
// present, which Query and Run check before they call this.
Settings Properties() {
  Settings s;
  guint count = 0;
  GParamSpec** properties = gegl_operation_list_properties(kOperation, &count);
  for (guint i = 0; i < count; ++i) {
    GParamSpec* p = properties[i];
    GValue value = G_VALUE_INIT;
    g_value_init(&value, p->value_type);
    g_param_value_set_default(p, &value);
    if (IsChoice(p)) {
      s.values.push_back(g_value_get_enum(&value));
    } else if (G_IS_PARAM_SPEC_INT(p)) {
      s.values.push_back(g_value_get_int(&value));
    } else if (G_IS_PARAM_SPEC_DOUBLE(p)) {
      s.values.push_back(g_value_get_double(&value));
    } else {
      g_value_unset(&value);
      // A property of another type is skipped before either list grows, so they stay in step.
      continue;
    }
    g_value_unset(&value);
    s.properties.push_back(p);
  }
  // Frees the array alone; the specs in it belong to the class.
  g_free(properties);
  return s;
}

// "uniform, squared, ...": the names a choice takes.
std::string ChoiceNames(const GParamSpec* p) {
  // The table of names belongs to the enum's class, so a reference is held while they are copied
  // out. These are the nicks, the names ReadChoice accepts, not the labels the dialog shows.
  auto* type = static_cast<GEnumClass*>(g_type_class_ref(p->value_type));
  std::string names;
  for (guint i = 0; i < type->n_values; ++i)
    names += (names.empty() ? "" : ", ") + std::string(type->values[i].value_nick);
  g_type_class_unref(type);
  return names;
}

// Registers the procedure with GIMP. The arguments are derived from the operation's properties, in
// the order and with the types Run later reads them by.
void Query() {
  gegl_init(nullptr, nullptr);
  if (!gegl_has_operation(kOperation)) {
    g_printerr(
        "%s: the GEGL operation %s is not installed (the gegl component or package), so "
        "%s is not registered\n",
        kProcedure, kOperation, kProcedure);
    return;
  }
  const Settings s = Properties();
  std::vector<GimpParamDef> arguments = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
       const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image (unused)")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")}};
  std::vector<std::string> texts;
  // The arguments will hold pointers into these strings, so all the texts are finished before the
  // next loop takes a pointer: a vector that grew would move them. The vector also has to outlive
  // the install call.
  texts.reserve(s.properties.size());
  for (GParamSpec* p : s.properties) {
    std::string blurb = g_param_spec_get_blurb(p);
    if (IsChoice(p)) blurb += ": " + ChoiceNames(p);
    if (G_IS_PARAM_SPEC_DOUBLE(p)) {
      const auto* d = G_PARAM_SPEC_DOUBLE(p);
      blurb += " (" + std::to_string(d->minimum) + " to " + std::to_string(d->maximum) + ")";
    }
    if (G_IS_PARAM_SPEC_INT(p)) {
      const auto* n = G_PARAM_SPEC_INT(p);
      blurb += " (" + std::to_string(n->minimum) + " to " + std::to_string(n->maximum) + ")";
    }
    texts.push_back(std::move(blurb));
  }
  for (size_t i = 0; i < s.properties.size(); ++i) {
    GParamSpec* p = s.properties[i];
    // This decides which member of the argument's union Run may read: d_string, d_int32 or
    // d_float.
    const GimpPDBArgType type = IsChoice(p)              ? GIMP_PDB_STRING
                                : G_IS_PARAM_SPEC_INT(p) ? GIMP_PDB_INT32
                                                         : GIMP_PDB_FLOAT;
    arguments.push_back(
        {type, const_cast<gchar*>(g_param_spec_get_name(p)), const_cast<gchar*>(texts[i].c_str())});
  }
  // The image types cover drawables without alpha too, since Run adds the channel to a layer that
  // lacks it. Indexed images are left out.
  gimp_install_procedure(kProcedure, "Alpha noise: noise in the alpha channel, static or animated",
                         "The GEGL operation spallow:alpha-noise applied to the drawable, with "
                         "every pixel the bits of spallow render. A choice is given by its name.",
                         "Spallow", "Spallow", "2026", "Alpha Noise…", "RGB*, GRAY*", GIMP_PLUGIN,
                         static_cast<gint>(arguments.size()), 0, arguments.data(), nullptr);
  gimp_plugin_menu_register(kProcedure, "<Image>/Filters/Noise");
}

// The node graph of the operation with the settings, reading buffer.
struct Graph {
  // Created before the constructor's body runs, because the child nodes are made inside it. It
  // owns them, so the destructor releases this node alone, and copying is deleted because a copy
  // would release it twice. The graph ends at the operation: Apply adds a node that writes,
  // DrawPreview reads from it directly.
  GeglNode* graph = gegl_node_new();
  GeglNode* source;
  GeglNode* operation;

  Graph(GeglBuffer* buffer, const Settings& s) {
    source =
        gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
    operation = gegl_node_new_child(graph, "operation", kOperation, nullptr);
    for (size_t i = 0; i < s.properties.size(); ++i) {
      GParamSpec* p = s.properties[i];
      GValue value = G_VALUE_INIT;
      g_value_init(&value, p->value_type);
      // The value has to carry the property's own type, so the stored double is turned back into
      // an enum or an int here.
      if (IsChoice(p)) {
        g_value_set_enum(&value, static_cast<gint>(s.values[i]));
      } else if (G_IS_PARAM_SPEC_INT(p)) {
        g_value_set_int(&value, static_cast<gint>(s.values[i]));
      } else {
        g_value_set_double(&value, s.values[i]);
      }
      gegl_node_set_property(operation, g_param_spec_get_name(p), &value);
      g_value_unset(&value);
    }
    gegl_node_link(source, operation);
  }
  ~Graph() { g_object_unref(graph); }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
};

// The whole drawable through the operation, so every pixel has its place in the image's noise;
// GIMP's shadow merge keeps the selection's mask and makes the undo step, named after the
// procedure's label.
void Apply(gint32 drawable, const Settings& s) {
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  // Results go to the shadow buffer, so the operation reads the drawable's pixels as they were
  // before the run.
  GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(drawable);
  {
    // The inner block ends the graph, and with it the graph's hold on both buffers, before they
    // are released below.
    Graph g(buffer, s);
    GeglNode* write =
        gegl_node_new_child(g.graph, "operation", "gegl:write-buffer", "buffer", shadow, nullptr);
    gegl_node_link(g.operation, write);
    gegl_node_process(write);
  }
  // Letting go of the shadow buffer sends its tiles back to GIMP, so this has to come before the
  // merge, which would otherwise miss pixels.
  g_object_unref(shadow);
  g_object_unref(buffer);
  gimp_drawable_merge_shadow(drawable, TRUE);
  gimp_drawable_update(drawable, 0, 0, gimp_drawable_width(drawable),
                       gimp_drawable_height(drawable));
}

// Passed to the signal handlers by address. Its settings pointer leads to Run's own Settings, so a
// change in a widget is what Run applies after OK.
struct Dialog {
  Settings* settings;
  gint32 drawable;
  GtkWidget* preview;
};

// Renders just the visible part each time the preview is invalidated. The area is given in the
// drawable's coordinates, so the noise keeps its place as the preview is scrolled.
void DrawPreview(GimpPreview* preview, Dialog* d) {
  gint x = 0, y = 0, width = 0, height = 0;
  gimp_preview_get_position(preview, &x, &y);
  gimp_preview_get_size(preview, &width, &height);
  GeglBuffer* buffer = gimp_drawable_get_buffer(d->drawable);
  const Babl* format = gimp_drawable_get_format(d->drawable);
  const int bpp = babl_format_get_bytes_per_pixel(format);
  // The preview takes pixels in the drawable's own format, packed by rows. At 200 by 200 with 4
  // bytes a pixel this is 160000 bytes in rows of 800, and both calls below have to be given that
  // same row size.
  std::vector<guchar> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) *
                             static_cast<size_t>(bpp));
  {
    Graph g(buffer, *d->settings);
    const GeglRectangle area = {x, y, width, height};
    gegl_node_blit(g.operation, 1.0, &area, format, pixels.data(), width * bpp, GEGL_BLIT_DEFAULT);
  }
  g_object_unref(buffer);
  gimp_preview_draw_buffer(preview, pixels.data(), width * bpp);
}

// Tells a handler which entry of the settings its widget edits.
struct Control {
  Dialog* dialog;
  size_t index;
};

void ChoiceChanged(GtkComboBox* combo, Control* c) {
  gint value = 0;
  // False when no row is active, and the old value then stays. The number is the enum's value and
  // not the row, because the list was filled with the values.
  if (gimp_int_combo_box_get_active(GIMP_INT_COMBO_BOX(combo), &value)) {
    c->dialog->settings->values[c->index] = value;
    gimp_preview_invalidate(GIMP_PREVIEW(c->dialog->preview));
  }
}

void NumberChanged(GtkAdjustment* adjustment, Control* c) {
  c->dialog->settings->values[c->index] = gtk_adjustment_get_value(adjustment);
  gimp_preview_invalidate(GIMP_PREVIEW(c->dialog->preview));
}

// True only for OK. The settings are edited in place, so after a cancel they may have changed; Run
// returns then without storing or applying them.
bool RunDialog(gint32 drawable, Settings& s) {
  gimp_ui_init("spallow-alpha-noise", FALSE);
  GtkWidget* dialog =
      gimp_dialog_new(kLabel, "spallow-alpha-noise", nullptr, static_cast<GtkDialogFlags>(0),
                      gimp_standard_help_func, kProcedure, "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                      GTK_RESPONSE_OK, nullptr);
  gimp_window_set_transient(GTK_WINDOW(dialog));
  GtkWidget* box = gtk_vbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);
  Dialog d{&s, drawable, gimp_drawable_preview_new_from_drawable_id(drawable)};
  gtk_box_pack_start(GTK_BOX(box), d.preview, TRUE, TRUE, 0);
  g_signal_connect(d.preview, "invalidated", G_CALLBACK(DrawPreview), &d);

  GtkWidget* table = gtk_table_new(static_cast<guint>(s.properties.size()), 3, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 6);
  gtk_table_set_row_spacings(GTK_TABLE(table), 6);
  gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);
  // Sized once, before the loop, because the handlers are given the addresses of its elements;
  // growing it later would leave them pointing at freed memory.
  std::vector<Control> controls(s.properties.size());
  for (size_t i = 0; i < s.properties.size(); ++i) {
    GParamSpec* p = s.properties[i];
    controls[i] = {&d, i};
    const auto row = static_cast<gint>(i);
    if (IsChoice(p)) {
      auto* type = static_cast<GEnumClass*>(g_type_class_ref(p->value_type));
      GtkListStore* store = gimp_int_store_new();
      for (guint v = 0; v < type->n_values; ++v) {
        GtkTreeIter iter;
        gtk_list_store_append(store, &iter);
        gtk_list_store_set(store, &iter, GIMP_INT_STORE_VALUE, type->values[v].value,
                           GIMP_INT_STORE_LABEL, type->values[v].value_name, -1);
      }
      g_type_class_unref(type);
      GtkWidget* combo = GTK_WIDGET(g_object_new(GIMP_TYPE_INT_COMBO_BOX, "model", store, nullptr));
      // The combo box holds its own reference to the list, so this one is dropped.
      g_object_unref(store);
      gimp_int_combo_box_set_active(GIMP_INT_COMBO_BOX(combo), static_cast<gint>(s.values[i]));
      gimp_table_attach_aligned(GTK_TABLE(table), 0, row, g_param_spec_get_nick(p), 0.0, 0.5, combo,
                                2, FALSE);
      // Connected after the starting value is set, so that setting it does not count as a change
      // by the user.
      g_signal_connect(combo, "changed", G_CALLBACK(ChoiceChanged), &controls[i]);
      continue;
    }
    // A slider over the operation's own slider range, the entry taking its whole range.
    double low = 0, high = 0, sliderLow = 0, sliderHigh = 0;
    int digits = 0;
    if (G_IS_PARAM_SPEC_INT(p)) {
      low = sliderLow = G_PARAM_SPEC_INT(p)->minimum;
      high = sliderHigh = G_PARAM_SPEC_INT(p)->maximum;
      // GEGL's specs carry a slider range apart from the valid one. The seed's slider runs from 0
      // to 360, while its entry takes -32768 to just under 32768.
      if (GEGL_IS_PARAM_SPEC_INT(p)) {
        sliderLow = GEGL_PARAM_SPEC_INT(p)->ui_minimum;
        sliderHigh = GEGL_PARAM_SPEC_INT(p)->ui_maximum;
      }
    } else {
      low = sliderLow = G_PARAM_SPEC_DOUBLE(p)->minimum;
      high = sliderHigh = G_PARAM_SPEC_DOUBLE(p)->maximum;
      digits = 2;
      if (GEGL_IS_PARAM_SPEC_DOUBLE(p)) {
        sliderLow = GEGL_PARAM_SPEC_DOUBLE(p)->ui_minimum;
        sliderHigh = GEGL_PARAM_SPEC_DOUBLE(p)->ui_maximum;
      }
    }
    // Whole numbers move in steps of 1 and 5, the others in steps of 0.1 and 10. The FALSE lets
    // the entry go beyond the slider, as far as low and high.
    GtkObject* adjustment = gimp_scale_entry_new(
        GTK_TABLE(table), 0, row, g_param_spec_get_nick(p), 200, 0, s.values[i], sliderLow,
        sliderHigh, digits ? 0.1 : 1.0, digits ? 10.0 : 5.0, static_cast<guint>(digits), FALSE, low,
        high, g_param_spec_get_blurb(p), nullptr);
    g_signal_connect(adjustment, "value-changed", G_CALLBACK(NumberChanged), &controls[i]);
  }
  gtk_widget_show_all(dialog);
  const bool ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  // The handlers hold the addresses of d and controls, so the widgets have to go before those
  // leave scope.
  gtk_widget_destroy(dialog);
  return ok;
}

// GIMP reads the results after Run has returned, so they and the message in Finish have static
// storage.
GimpParam gResults[2];

void Finish(GimpPDBStatusType status, const std::string& error, gint* count, GimpParam** results) {
  static std::string message;
  message = error;
  gResults[0].type = GIMP_PDB_STATUS;
  gResults[0].data.d_status = status;
  *count = 1;
  // Success and cancel pass an empty text and return the status alone; an error returns two
  // values, the second being its message.
  if (!message.empty()) {
    gResults[1].type = GIMP_PDB_STRING;
    gResults[1].data.d_string = const_cast<gchar*>(message.c_str());
    *count = 2;
  }
  *results = gResults;
}

// A choice's value from its name, or an error saying which names it takes.
bool ReadChoice(GParamSpec* p, const gchar* name, double& value, std::string& error) {
  auto* type = static_cast<GEnumClass*>(g_type_class_ref(p->value_type));
  // The nick has to match exactly, case included, and the labels are not accepted. A null name
  // counts as unknown, and on failure value is left alone.
  const GEnumValue* found = name ? g_enum_get_value_by_nick(type, name) : nullptr;
  g_type_class_unref(type);
  if (!found) {
    error = std::string(g_param_spec_get_name(p)) + ": \"" + (name ? name : "") +
            "\" is not a choice; accepted: " + ChoiceNames(p);
    return false;
  }
  value = found->value;
  return true;
}

bool InRange(GParamSpec* p, double value, std::string& error) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, p->value_type);
  if (G_IS_PARAM_SPEC_INT(p)) {
    g_value_set_int(&v, static_cast<gint>(value));
  } else {
    g_value_set_double(&v, value);
  }
  // The validation returns true when it had to alter the value to fit. A cycle of -1 would become
  // 0, so it is reported as outside; the altered copy is dropped and the call refused, not
  // corrected.
  const bool outside = g_param_value_validate(p, &v);
  g_value_unset(&v);
  if (outside) {
    error = std::string(g_param_spec_get_name(p)) + ": " + std::to_string(value) +
            " is outside the range; " + g_param_spec_get_blurb(p);
  }
  return !outside;
}

void Run(const gchar*, gint count, const GimpParam* params, gint* resultCount,
         GimpParam** results) {
  gegl_init(nullptr, nullptr);
  if (!gegl_has_operation(kOperation))
    return Finish(GIMP_PDB_EXECUTION_ERROR,
                  std::string("the GEGL operation ") + kOperation + " is not installed",
                  resultCount, results);
  Settings s = Properties();
  const auto mode = static_cast<GimpRunMode>(params[0].data.d_int32);
  const gint32 drawable = params[2].data.d_drawable;
  // The last run's values, where they are of these properties.
  std::vector<double> last(s.values.size());
  // The stored block is bare bytes, so its size is the check that it fits: six properties make 48
  // bytes. Any other size leaves the defaults in place.
  if (gimp_get_data_size(kProcedure) == static_cast<gint>(last.size() * sizeof(double))) {
    gimp_get_data(kProcedure, last.data());
    // A non-interactive call gives all its values as arguments, so what an earlier run left does
    // not enter into it.
    if (mode != GIMP_RUN_NONINTERACTIVE) s.values = last;
  }
  std::string error;
  if (mode == GIMP_RUN_NONINTERACTIVE) {
    // Checked before the loop reads the arguments after the fixed ones, which could otherwise run
    // past the end. Six properties make nine arguments.
    if (count != kFixedArguments + static_cast<gint>(s.properties.size()))
      return Finish(GIMP_PDB_CALLING_ERROR,
                    std::to_string(count) + " arguments; accepted: " +
                        std::to_string(kFixedArguments + s.properties.size()),
                    resultCount, results);
    for (size_t i = 0; i < s.properties.size(); ++i) {
      GParamSpec* p = s.properties[i];
      const GimpParam& a = params[kFixedArguments + i];
      // Numbers are written to the settings before they are checked, which does no harm because a
      // failure returns before anything is stored or drawn.
      const bool ok = IsChoice(p)              ? ReadChoice(p, a.data.d_string, s.values[i], error)
                      : G_IS_PARAM_SPEC_INT(p) ? InRange(p, s.values[i] = a.data.d_int32, error)
                                               : InRange(p, s.values[i] = a.data.d_float, error);
      if (!ok) return Finish(GIMP_PDB_CALLING_ERROR, error, resultCount, results);
    }
  } else if (mode == GIMP_RUN_INTERACTIVE && !RunDialog(drawable, s)) {
    return Finish(GIMP_PDB_CANCEL, "", resultCount, results);
  }
  // Reached only with accepted values, so a cancelled or refused run leaves the stored ones as
  // they were. Non-interactive runs store theirs too, and the next dialog opens with them.
  gimp_set_data(kProcedure, s.values.data(),
                static_cast<guint32>(s.values.size() * sizeof(double)));
  const gint32 image = gimp_item_get_image(drawable);
  // The group makes adding the alpha channel and merging the noise one undo step for the user.
  gimp_image_undo_group_start(image);
  // Noise in the alpha channel needs one.
  if (gimp_item_is_layer(drawable) && !gimp_drawable_has_alpha(drawable))
    gimp_layer_add_alpha(drawable);
  // Has to follow the adding of alpha, so that the buffers it fetches already have the channel.
  Apply(drawable, s);
  gimp_image_undo_group_end(image);
  // A script refreshes the displays itself, once it has finished all its steps.
  if (mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
  Finish(GIMP_PDB_SUCCESS, "", resultCount, results);
}

}  // namespace

// There is no work at start or exit, so those two entries are null; GIMP calls Query to register
// the procedure and Run to carry it out.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, Query, Run};

int main(int argc, char** argv) {
  return gimp_main(&PLUG_IN_INFO, argc, argv);
}
