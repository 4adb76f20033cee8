/*
 * Default sync hooks: fsync for file data, sync_parent_folder for names.
 */
#include "files/file_sync.h"

#include <unistd.h>

#include "core/io.h"

namespace {

bool sync_file_data(int fd) {
    return fsync(fd) == 0;
}

}  // namespace

FileSyncOps g_file_sync = {sync_file_data, sync_parent_folder};
