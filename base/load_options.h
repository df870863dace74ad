// The load parameters that switch parts of the verdict on: set once at load,
// before the hooks are registered and the stats file is made, and only read
// after that (so without a lock), by the verdict and the stats file's listing.
#ifndef ARP_FILTER_LOAD_OPTIONS_H
#define ARP_FILTER_LOAD_OPTIONS_H

namespace af {

struct LoadOptions {
  // filter_local: ARP the bridge delivers to the device itself is judged
  // too, at the bridge's local-in point.
  bool filter_local;
  // allow_probes: a request from 0.0.0.0 passes unbound; a reply from
  // 0.0.0.0, and ARP from a group MAC, is dropped even when bound.
  bool allow_probes;
};

extern LoadOptions gloadOptions;

// "0" or "1" into *out; false, *out unchanged, for any other text.
bool parse_load_switch(const char* value, bool* out);

}  // namespace af

#endif
