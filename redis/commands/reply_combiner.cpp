/*
 * Reduces the replies of several nodes to one result, choosing the method by the command's
 * response policy. combine_replies answers an empty list itself, so the helpers may rely on a
 * first reply being there. Most policies look for a failure before they combine anything, and
 * treat a lost node and an error frame alike; OneSucceeded and Special have rules of their own.
 * The replies are taken by value, so their contents are moved into the result.
 */
#include "redis/commands/reply_combiner.hpp"

#include <algorithm>

namespace kesta::redis {

namespace {

// Turns an error frame, which arrives as a successful Value, into a failed Result.
Result<Value> as_result(Result<Value> reply) {
  if (reply && reply.value().is_error()) return server_error(reply.value().bytes);
  return reply;
}

// The first failure (a lost node or an error frame), if any.
std::optional<Error> first_failure(std::vector<NodeReply> const& replies) {
  // The order of `replies` decides which failure is reported when several nodes failed.
  for (NodeReply const& node : replies) {
    if (!node.reply) return node.reply.error();
    if (node.reply.value().is_error()) return server_error(node.reply.value().bytes);
  }
  return std::nullopt;
}

// Integers, doubles, and arrays of them element by element (SCRIPT EXISTS).
std::optional<Value> fold(Value const& a, Value const& b, ResponsePolicy policy) {
  // Logical policies count any nonzero integer as true and answer 1 or 0. The default branch is
  // the logical OR, the one policy left among those that reach this function.
  if (a.type == Type::Integer && b.type == Type::Integer) {
    std::int64_t x = a.integer, y = b.integer;
    switch (policy) {
      case ResponsePolicy::AggMin:
        return Value::integer_value(std::min(x, y));
      case ResponsePolicy::AggMax:
        return Value::integer_value(std::max(x, y));
      case ResponsePolicy::AggSum:
        return Value::integer_value(x + y);
      case ResponsePolicy::AggLogicalAnd:
        return Value::integer_value((x != 0 && y != 0) ? 1 : 0);
      default:
        return Value::integer_value((x != 0 || y != 0) ? 1 : 0);
    }
  }
  // One double is enough to come here, an integer on the other side being converted: the minimum
  // of 2 and 1.5 is 1.5. Logical policies have no meaning for doubles and give nullopt.
  if (a.type == Type::Double || b.type == Type::Double) {
    auto number = [](Value const& v) {
      return v.type == Type::Double ? v.number : static_cast<double>(v.integer);
    };
    if ((a.type != Type::Double && a.type != Type::Integer) ||
        (b.type != Type::Double && b.type != Type::Integer))
      return std::nullopt;
    double x = number(a), y = number(b);
    if (policy == ResponsePolicy::AggMin) return Value::double_value(std::min(x, y));
    if (policy == ResponsePolicy::AggMax) return Value::double_value(std::max(x, y));
    if (policy == ResponsePolicy::AggSum) return Value::double_value(x + y);
    return std::nullopt;
  }
  if (a.type == Type::Boolean && b.type == Type::Boolean) {
    bool const both = policy == ResponsePolicy::AggLogicalAnd;
    return Value::boolean_value(both ? (a.boolean && b.boolean) : (a.boolean || b.boolean));
  }
  // Position i must mean the same thing on every node, so lengths have to agree. With a logical
  // AND, [1, 0] and [1, 1] give [1, 0]. One pair that cannot be folded fails the whole array.
  if (a.type == Type::Array && b.type == Type::Array && a.elements.size() == b.elements.size()) {
    Value out = Value::array({});
    for (std::size_t i = 0; i < a.elements.size(); ++i) {
      auto item = fold(a.elements[i], b.elements[i], policy);
      if (!item) return std::nullopt;
      out.elements.push_back(std::move(*item));
    }
    return out;
  }
  return std::nullopt;
}

// Folds from left to right: sums of 3, 4 and 5 go through 7 to 12. `replies` must not be empty.
Result<Value> aggregate(ResponsePolicy policy, std::vector<NodeReply> replies) {
  if (auto failure = first_failure(replies)) return std::move(*failure);
  // Moving the first reply out is fine only after first_failure has looked at all of them; the
  // loop therefore starts at 1.
  Value total = std::move(replies.front().reply).value();
  for (std::size_t i = 1; i < replies.size(); ++i) {
    auto next = fold(total, replies[i].reply.value(), policy);
    if (!next) {
      return Error{ErrorKind::Cluster,
                   "The nodes' replies cannot be combined as the command's tip asks."};
    }
    total = std::move(*next);
  }
  return total;
}

// No response tip: arrays and sets joined (KEYS), maps merged, else the
// first reply.
Result<Value> concatenate(std::vector<NodeReply> replies) {
  if (auto failure = first_failure(replies)) return std::move(*failure);
  Value total = std::move(replies.front().reply).value();
  // A status or a number cannot be joined, so the first node's answer stands for all.
  if (!total.is_aggregate()) return total;
  for (std::size_t i = 1; i < replies.size(); ++i) {
    Value& next = replies[i].reply.value();
    // A reply of another type than the first is left out, since its elements would not fit the
    // shape of `total`.
    if (next.type != total.type) continue;
    // A map holds its keys and values in turn in `elements`, so appending keeps the pairs
    // together. Nothing is deduplicated: a key that two nodes return appears twice.
    std::move(next.elements.begin(), next.elements.end(), std::back_inserter(total.elements));
  }
  return total;
}

// Builds a map from node address to that node's reply, in the order of `replies`. A node without a
// reply fails the whole call, but an error frame stays in the map as that node's value.
Result<Value> by_node(std::vector<NodeReply> replies) {
  Value map = Value::map({});
  for (NodeReply& node : replies) {
    if (!node.reply) return node.reply.error();
    map.elements.push_back(Value::bulk(std::move(node.address)));
    map.elements.push_back(std::move(node.reply).value());
  }
  return map;
}

}  // namespace

Result<Value> combine_replies(ResponsePolicy policy, std::vector<NodeReply> replies) {
  if (replies.empty()) return Value::nil();
  switch (policy) {
    case ResponsePolicy::OneSucceeded: {
      for (NodeReply& node : replies) {
        // One good reply is enough, whatever failed before it; later replies are not looked at.
        if (node.reply && !node.reply.value().is_error()) return std::move(node.reply);
      }
      // No node succeeded, so the first one's failure is reported, an error frame becoming an
      // Error.
      return as_result(std::move(replies.front().reply));
    }
    case ResponsePolicy::AllSucceeded: {
      if (auto failure = first_failure(replies)) return std::move(*failure);
      // The replies are not compared: once none has failed, the first is returned for all.
      return std::move(replies.front().reply);
    }
    case ResponsePolicy::AggLogicalAnd:
    case ResponsePolicy::AggLogicalOr:
    case ResponsePolicy::AggMin:
    case ResponsePolicy::AggMax:
    case ResponsePolicy::AggSum:
      return aggregate(policy, std::move(replies));
    case ResponsePolicy::Special:
      return by_node(std::move(replies));
    case ResponsePolicy::Default:
      break;
  }
  return concatenate(std::move(replies));
}

}  // namespace kesta::redis
