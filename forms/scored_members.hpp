// Members with scores for the zadd methods: an object of member -> score, a
// list of [member, score] pairs, or one member on its own.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "forms/bin.hpp"

namespace kesta::forms {

using MemberScores = std::unordered_map<std::string, double>;
using ScoredList = std::vector<std::pair<Bin, double>>;
using ScoredMembers = std::variant<MemberScores, ScoredList, Bin>;

}  // namespace kesta::forms
