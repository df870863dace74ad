/*
 * Turns the words and environment of one script call into a LeaseEvent, whose expiry is a point in
 * time whichever variable gave it. The event's fields are filled in as the checks pass, so *event
 * is complete only when the result is kEvent.
 */
#include "ctl/leases/lease_script.h"

#include <cstring>
#include <ctime>

#include "ctl/model/binding.h"

namespace ctl {
namespace {

std::optional<int64_t> seconds(const char* text) {
  // Digits only, so no sign or space; 18 of them fit an int64_t, whose largest value has 19.
  if (!text || !*text || std::strlen(text) > 18 || std::strspn(text, "0123456789") != std::strlen(text))
    return std::nullopt;
  return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

}  // namespace

std::string lease_text(const Lease& l) {
  return binding_text(l.binding) + (l.hostname.empty() ? "" : " (" + l.hostname + ")");
}

LeaseArgs parse_lease_args(const std::vector<std::string>& words,
                           const std::function<const char*(const char*)>& getenv, int64_t now, LeaseEvent* event,
                           std::string* error) {
  if (words.empty()) {
    *error = "an action is required: add, old or del";
    return LeaseArgs::kBad;
  }
  const std::string& action = words[0];
  if (action == "add") event->action = LeaseEvent::kAdd;
  else if (action == "old") event->action = LeaseEvent::kOld;
  else if (action == "del") event->action = LeaseEvent::kDel;
  else return LeaseArgs::kIgnored;
  // Counted only for the three known actions: others are ignored whatever number of words they
  // bring.
  if (words.size() < 3 || words.size() > 4) {
    *error = "'" + action + "' takes MAC IP [HOSTNAME]";
    return LeaseArgs::kBad;
  }
  // A DHCPv6 lease: the filter judges IPv4 ARP only.
  if (words[2].find(':') != std::string::npos) return LeaseArgs::kIgnored;
  std::optional<Binding> b = parse_binding(words[1], words[2], error);
  if (!b) return LeaseArgs::kBad;
  event->lease = Lease{*b, words.size() == 4 ? checked_hostname(words[3]) : "", kExpiryUnknown};
  // The absolute end wins. With only 3600 left and now at 1000 the lease ends at 4600; with
  // neither usable it stays kExpiryUnknown.
  if (const auto at = seconds(getenv("DNSMASQ_LEASE_EXPIRES")))
    event->lease.expires = *at;
  else if (const auto left = seconds(getenv("DNSMASQ_TIME_REMAINING")))
    event->lease.expires = now + *left;
  return LeaseArgs::kEvent;
}

}  // namespace ctl
