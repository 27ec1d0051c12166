# What identifies each module in a firmware volume: its firmware file name
# GUID, fixed for the life of the module (the platform build and other
# modules find the file by it), and the version its firmware file carries.
# This is the only place these values are written.
set(BoardDxe_FILE_GUID B708042B-23B2-48FD-8BE1-C43601F3E352)
set(BoardPei_FILE_GUID B7AA62F3-14E5-4835-8E4F-0ED8C5524060)

set(BOARD_FFS_VERSION 1.0)
set(BOARD_FFS_BUILD_NUMBER 1)

# Interfaces the dependency expressions wait for.
set(PCD_TOKEN_PROTOCOL_GUID 11B34006-D85B-4D0A-A290-D5A571310EF7)
