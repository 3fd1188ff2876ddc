// Declarative plugin views: the view file record (UIView and the records inside it) and
// ValidateUISchema, the check a package runs on every view its manifest lists.
//
// A view is a tree of typed components whose values are binding paths into data that a
// read operation supplies or the plugin publishes; it carries no code, markup or
// addresses. ValidateUISchema decodes the file strictly (unknown keys refused with a
// "did you mean" over uiViewFieldNames()), checks the view as a whole and walks the
// components against the manifest and the permission and operation catalogs. It stops
// at the first problem.
//
// Everything here is stateless apart from constant tables built on first use; calls may
// run in parallel.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "plugins/manifest.h"
#include "plugins/text.h"

namespace tarvel::plugins {

struct UIData {
  std::string Source;  // op or published
  std::string Op;      // the read operation for source op
  std::map<std::string, base::Json> Args;  // arguments of that operation; not checked
};

struct UIOption {
  std::string Value;
  Text Label;
};

// How one row of a bound list is shown; in a row template these are binding paths.
struct UIListItem {
  std::string Title;
  std::string Subtitle;
  std::string Badge;
  std::string Level;
  std::string Value;
};

struct UIAction {
  std::string Type;  // op, view, intent, command or storage.set
  std::string Op;
  std::string Command;
  std::string View;
  std::map<std::string, base::Json> Args;
  Text Confirm;
};

struct UIComponent {
  std::string Type;
  std::string ID;  // lets the hub find the component whose action fired; not checked
  plugins::Text Label;
  plugins::Text Text;  // text content
  plugins::Text A11y;  // accessibility label
  std::string Bind;    // binding path to the rows shown
  std::string Value;   // binding path to the value
  std::string Unit;
  std::string Level;       // info, ok, warn or bad
  std::string Capability;  // device capability a control drives
  std::string Device;      // binding path, or "setting:" and a setting key
  std::optional<double> Min;
  std::optional<double> Max;
  std::optional<double> Step;
  std::vector<UIOption> Options;  // segments of a segmented control; columns of a table
  std::string Setting;            // setting a picker or selector writes
  std::string Permission;         // shown by a permission component
  std::optional<UIAction> Action;
  std::optional<UIListItem> Item;
  plugins::Text Empty;  // shown when the bound list has no rows
  std::vector<UIComponent> Children;  // content of a section
};

struct UIView {
  std::int64_t Schema = 0;
  Text Title;
  std::optional<UIData> Data;
  std::vector<UIComponent> Components;
};

void jsonFields(base::JsonRecord& r, UIData& v);
void jsonFields(base::JsonRecord& r, UIOption& v);
void jsonFields(base::JsonRecord& r, UIListItem& v);
void jsonFields(base::JsonRecord& r, UIAction& v);
void jsonFields(base::JsonRecord& r, UIComponent& v);
void jsonFields(base::JsonRecord& r, UIView& v);

// The 22 component types, in their fixed order.
const std::vector<std::string>& uiComponentTypes();

// Every JSON key of UIView and the records inside it, sorted in byte order (33 keys):
// the candidates of "did you mean" for a refused member.
const std::vector<std::string>& uiViewFieldNames();

// True when path is a binding path: "$" or "@" followed by steps such as ".rooms",
// ".{device}" or ".list[2]".
bool isBindingPath(std::string_view path);

// Checks one view file for the package whose manifest is m (declared permissions,
// setting keys, view ids and runtime kind). OK when the view is acceptable; else the
// first problem as an error whose text people read ("views cannot contain URLs or
// markup (\"file:\")", "component 2 (toggle): needs a known capability"). Total: any
// bytes give OK or an error.
base::Status ValidateUISchema(std::string_view bytes, const Manifest& m);

// The view files of a package, in manifest order: every view's file must be in files
// ("ui view %s: %s is missing") and pass ValidateUISchema ("ui view %s: %v"). The error
// has the code "bad_manifest".
base::Status checkViewFiles(const Manifest& m, const std::map<std::string, std::string, std::less<>>& files);

}  // namespace tarvel::plugins
