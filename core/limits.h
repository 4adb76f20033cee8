#pragma once
// The numbers and names every client on the network shares: ports, sizes and counts of the peer
// protocol and the stores, and the kind and state names of conversation items. Each has exactly
// one home, here; a module keeps only limits that nobody else needs.

#include <cstddef>
#include <cstdint>

#include "deru_config.h"

constexpr const char* kProductName = DERU_PRODUCT_NAME;
constexpr const char* kVersionText = DERU_VERSION_TEXT;  // "MAJOR.MINOR.PATCH (build N)"

// Network.
constexpr int kTcpPort = 45871;  // the listener (mutually authenticated TLS 1.2)
constexpr int kUdpPort = 45872;  // discovery datagrams
constexpr int kListenBacklog = 16;
constexpr uint64_t kOnlineWindowMs = 16000;          // a peer heard from within this is online
constexpr const char* kDiscoveryApp = "ORLIX_VURE";  // "app" of every discovery datagram
constexpr size_t kDatagramMax = 2048;                // bytes of one discovery datagram

// Framing and messages.
constexpr uint32_t kMaxFrameBytes = 2097152;  // largest payload of one framed message
constexpr uint32_t kMaxJsonBytes = 65536;     // largest JSON request or reply, sent or received
constexpr size_t kReplyCap = 512;             // status replies are cut to 511 bytes
constexpr long kMaxTextUnits = 8000;          // UTF-16 units of one text message
constexpr size_t kMessageTextCap = 32768;     // a received or stored text holds at most 32767 bytes
constexpr uint32_t kMaxFileBytes = 104857600;  // 100 MiB: largest offered, staged or received file
constexpr size_t kFileChunkBytes = 32768;      // file transfer and hashing piece

// Tables and threads.
constexpr int kMaxPeers = 200;
constexpr int kMaxMessages = 10000;
constexpr int kMaxWorkers = 32;

// Paths are UTF-8 file-system paths; a path that does not fit fails its operation.
constexpr size_t kPathCap = 4096;

// Kinds of conversation items ("kind" in message files and offers).
constexpr const char* kKindText = "text";
constexpr const char* kKindFile = "file";
constexpr const char* kKindVoice = "voice";

// States of conversation items ("state" in message files). Own items go queued -> delivered
// (texts) or queued -> offered -> transferred (files); received files go offered ->
// "receiving N%" -> downloaded or retry download.
constexpr const char* kStateQueued = "queued";
constexpr const char* kStateDelivered = "delivered";
constexpr const char* kStateOffered = "offered";
constexpr const char* kStateTransferred = "transferred";
constexpr const char* kStateDownloaded = "downloaded";
constexpr const char* kStateRetryDownload = "retry download";
constexpr const char* kStateReceivingFormat = "receiving %u%%";

// Request types of the peer protocol.
constexpr const char* kRequestHello = "hello";
constexpr const char* kRequestProfile = "profile";
constexpr const char* kRequestText = "text";
constexpr const char* kRequestOffer = "offer";
constexpr const char* kRequestDownload = "download";
