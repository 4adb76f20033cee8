#pragma once
// The syncs that put a received file or a staged copy on disk before any record names it: its
// data (the open file) and its name (the folder that holds path). A failing sync fails the
// download or the staging. Tests replace them to show that; the client never does.

struct FileSyncOps {
    bool (*file)(int fd);
    bool (*folder_of)(const char* path);
};
extern FileSyncOps g_file_sync;
