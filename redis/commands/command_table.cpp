/*
 * Keeps the entries and the refusal text behind one mutex, and turns an entry into traits. find
 * and refusal return copies made under the lock; traits_of takes no lock and only borrows its
 * entry, so that entry must outlive the traits.
 */
#include "redis/commands/command_table.hpp"

namespace kesta::redis {

std::optional<std::shared_ptr<CommandInfo const>> CommandTable::find(
    std::string const& name) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void CommandTable::store(std::string name, std::shared_ptr<CommandInfo const> info) {
  std::lock_guard lock(mutex_);
  // The first entry stays: calls in flight may point into it.
  entries_.try_emplace(std::move(name), std::move(info));
}

void CommandTable::refuse(std::string why) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(why);
}

std::optional<std::string> CommandTable::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

CommandTraits traits_of(CommandInfo const* entry, std::string_view sub) {
  CommandTraits traits;
  if (entry == nullptr) return traits;
  if (!entry->subcommands.empty() && !sub.empty()) {
    // A subcommand the container does not list falls back to the container's own entry, so known
    // is still true.
    if (CommandInfo const* own = entry->subcommand(sub)) entry = own;
  }
  traits.known = true;
  traits.readonly = entry->readonly;
  traits.blocking = entry->blocking;
  traits.info = entry;
  return traits;
}

}  // namespace kesta::redis
