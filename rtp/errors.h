/*
 * Provides one shared set of error values for the packet parsers and writers, grouped into RTP,
 * RTCP and payload descriptors. Every error is an accessor function generated by a single macro,
 * which is undefined again at the end so that the name does not leak into including files. Calling
 * an accessor gives a const reference to a static object inside the function. That object is built
 * on the first call, so an error that never occurs is never constructed. The accessors are inline,
 * so the files that include this header share the same objects instead of each holding a set.
 */
#pragma once

#include "pkg/base/error.h"

// Sentinel errors of the packet library. Each is made once, so returning one
// costs a reference count and no allocation, which matters because malformed
// packets arrive at line rate from untrusted peers. Compare with Error::Is.
namespace rtp {

// Defines Name() in the enclosing namespace, so a new error needs a name not yet used there. The
// text is passed to New once, on the first call; later calls return the same object. The language
// guarantees that this first initialization runs only once even when several threads arrive
// together, and a static inside a function does not depend on the order in which globals of
// different files are set up. The accessor must be called, as in return ErrShortBuffer(), because
// the bare name is a function and not an error. The result is const, so callers cannot alter the
// shared object.
#define RTP_SENTINEL_ERROR(Name, text)       \
  inline const base::Error& Name() {         \
    static const base::Error e = base::Error::New(text); \
    return e;                                \
  }

// RTP
RTP_SENTINEL_ERROR(ErrHeaderSizeInsufficient, "RTP header size insufficient")
RTP_SENTINEL_ERROR(ErrBadVersion, "RTP version must be 2")
RTP_SENTINEL_ERROR(ErrHeaderSizeInsufficientForExtension, "RTP header size insufficient for extension")
RTP_SENTINEL_ERROR(ErrExtensionElementTruncated, "RTP header extension element runs past the extension block")
RTP_SENTINEL_ERROR(ErrTooManyExtensions, "too many RTP header extensions")
RTP_SENTINEL_ERROR(ErrExtensionsTooLarge, "RTP header extensions too large")
RTP_SENTINEL_ERROR(ErrInvalidPadding, "RTP padding size is zero or larger than the payload")
RTP_SENTINEL_ERROR(ErrShortBuffer, "short buffer")
RTP_SENTINEL_ERROR(ErrOneByteExtensionID, "header extension id must be between 1 and 14 for one-byte extensions")
RTP_SENTINEL_ERROR(ErrOneByteExtensionSize, "header extension payload must be 1 to 16 bytes for one-byte extensions")
RTP_SENTINEL_ERROR(ErrTwoByteExtensionID, "header extension id must be between 1 and 255 for two-byte extensions")
RTP_SENTINEL_ERROR(ErrTwoByteExtensionSize, "header extension payload must be at most 255 bytes for two-byte extensions")
RTP_SENTINEL_ERROR(ErrExtensionProfileNotSupported, "header extension profile is neither one-byte nor two-byte")
RTP_SENTINEL_ERROR(ErrExtensionNotFound, "header extension not found")
RTP_SENTINEL_ERROR(ErrExtensionsDisabled, "header extensions are not enabled")
RTP_SENTINEL_ERROR(ErrExtensionSizeChanged, "header extension cannot change size in place")
RTP_SENTINEL_ERROR(ErrTooManyCSRCs, "too many CSRCs")
RTP_SENTINEL_ERROR(ErrRtxPayloadTooShort, "RTX payload too short for the original sequence number")
RTP_SENTINEL_ERROR(ErrPayloadTooLarge, "payload does not fit the packet buffer")
RTP_SENTINEL_ERROR(ErrBufferShared, "packet buffer is shared and cannot be written in place")

// RTCP
RTP_SENTINEL_ERROR(ErrRtcpPacketTooShort, "RTCP packet too short")
RTP_SENTINEL_ERROR(ErrRtcpBadVersion, "RTCP version must be 2")
RTP_SENTINEL_ERROR(ErrRtcpLengthPastEnd, "RTCP length runs past the end of the datagram")
RTP_SENTINEL_ERROR(ErrRtcpBadPadding, "RTCP padding is invalid")
RTP_SENTINEL_ERROR(ErrRtcpWrongType, "RTCP packet has an unexpected type")
RTP_SENTINEL_ERROR(ErrRtcpTooManyReports, "RTCP report count runs past the end of the packet")
RTP_SENTINEL_ERROR(ErrRtcpTooManySources, "RTCP source count runs past the end of the packet")
RTP_SENTINEL_ERROR(ErrRtcpTooManyItems, "too many items for one RTCP packet")
RTP_SENTINEL_ERROR(ErrRtcpSdesTruncated, "RTCP SDES chunk runs past the end of the packet")
RTP_SENTINEL_ERROR(ErrRtcpSdesTextTooLong, "RTCP SDES text longer than 255 bytes")
RTP_SENTINEL_ERROR(ErrRtcpByeReasonTruncated, "RTCP BYE reason runs past the end of the packet")
RTP_SENTINEL_ERROR(ErrRtcpRembBadIdentifier, "RTCP REMB identifier missing")
RTP_SENTINEL_ERROR(ErrRtcpRembBitrateTooLarge, "RTCP REMB bitrate does not fit")
RTP_SENTINEL_ERROR(ErrRtcpXrBlockTruncated, "RTCP XR block runs past the end of the packet")
RTP_SENTINEL_ERROR(ErrRtcpTwccChunksPastEnd, "transport-wide feedback chunks run past the end of the packet")
RTP_SENTINEL_ERROR(ErrRtcpTwccDeltasPastEnd, "transport-wide feedback deltas run past the end of the packet")
RTP_SENTINEL_ERROR(ErrRtcpTwccBadChunk, "transport-wide feedback chunk is invalid")
RTP_SENTINEL_ERROR(ErrRtcpTwccDeltaRange, "transport-wide feedback delta out of range")
RTP_SENTINEL_ERROR(ErrRtcpCcfbBlocksPastEnd, "congestion control feedback report block runs past the end of the packet")
RTP_SENTINEL_ERROR(ErrRtcpEmptyCompound, "empty RTCP compound packet")

// Payload descriptors
RTP_SENTINEL_ERROR(ErrDescriptorTooShort, "packet is not large enough")
RTP_SENTINEL_ERROR(ErrDescriptorInvalid, "invalid packet")
RTP_SENTINEL_ERROR(ErrDescriptorFieldAbsent, "descriptor field not present")
RTP_SENTINEL_ERROR(ErrDescriptorValueTooLarge, "value does not fit the descriptor field")

#undef RTP_SENTINEL_ERROR

}  // namespace rtp
