// How the runner writes texts and log lines.
#ifndef ARP_FILTER_SCENARIO_TRANSCRIPT_H
#define ARP_FILTER_SCENARIO_TRANSCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/scenario/target.h"

namespace scenario {

// Double-quoted, with \n \r \t \\ \" and \xHH for every other byte below 0x20 or above 0x7e.
std::string quote(const std::string& bytes);

// Bytes as lowercase hex digits, two a byte, as scripts write frames.
std::string hex(const std::vector<uint8_t>& bytes);

// The stats file as both targets give it: each drop's netns (the targets'
// namespaces differ) and age_ms (a matter of timing) shown as "-", and
// adjacent rows of one drop (port, netns, mac, ip, and the point where the
// rows say it) as one row with their
// counts added, since whether a repeat fell within the second it is merged in
// is a matter of timing too.
std::string stats_for_transcript(const std::string& stats);

// `log "RAW"`, or in the normal form `log "TEXT"` / `log info "TEXT"`.
std::string log_line(const LogMessage& message, bool normal);

// The normal form of a message's exact bytes.
LogMessage message_from_raw(const std::string& raw);

}  // namespace scenario

#endif
