// The control file's commands, as the load and the unload open and close them.
#ifndef ARP_FILTER_COMMAND_H
#define ARP_FILTER_COMMAND_H

#include "base/kernel_services.h"

// From here on every command fails with ENODEV and logs nothing: the unload
// calls it before it clears the table, so that a writer that waited for the
// writers' lock meanwhile neither changes the dying table nor logs after the
// unload's lines.
void af_commands_close() AF_REQUIRES(garpfilterWritersLock);
// The load's: commands run.
void af_commands_open() AF_REQUIRES(garpfilterWritersLock);

#endif
