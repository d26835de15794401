#include "binding/export_table.hpp"

#include <map>
#include <string>
#include <utility>

namespace kesta::binding {

namespace {

// Built on first use, so initializers in any translation unit may add to it.
// Written only by static initializers, before any registration reads it.
std::map<std::pair<ExportKind, std::string>, napi_callback>& exports_by_name() {
  static std::map<std::pair<ExportKind, std::string>, napi_callback> table;
  return table;
}

}  // namespace

ExportRegistration::ExportRegistration(ExportKind kind, std::string_view name,
                                       napi_callback callback) {
  exports_by_name()[{kind, std::string(name)}] = callback;
}

napi_callback find_export(ExportKind kind, std::string_view name) {
  auto const& table = exports_by_name();
  auto const found = table.find({kind, std::string(name)});
  return found == table.end() ? nullptr : found->second;
}

}  // namespace kesta::binding
