#pragma once
// A sample as the service publishes it: encoded once (its JSON record, a line
// feed, and the WebSocket frames of that message) into an immutable value
// that every stream writes as it is, with what every current interface's
// record needs for that second.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/live/metrics.hpp"

namespace cindra::service {

// A sample as the streams that name one interface (`/ws?dev=NAME`) see it:
// that interface's traffic and stations, the rest as in the plain record.
struct InterfaceView {
  // Empty: every name that is not a current interface, which all get the
  // same answer (0 rates, no stations).
  std::string Interface;
  // The plain record's own sample (the selected interface, or an unknown
  // selection for the unknown names): its encoding serves this view too.
  bool Plain = false;
  // When Plain, only its Stations are used: the view's record is the plain
  // one with them.
  Metrics Sample;
};
// The stations of one of the current interfaces (by its place in their
// list), shared by the seconds in which they stayed the same.
struct InterfaceStations {
  std::uint32_t Index = 0;
  std::shared_ptr<const service::StationLinks> List;  // the strongest, with their figures
};

struct SampleViews {
  std::vector<InterfaceView> Views;  // each interface at most once
  // The interfaces there are now, sorted: a stream naming one of them
  // that has no view in this sample (it opened after the sample was
  // taken) waits for the next sample rather than get the unknown view.
  std::vector<std::string> Current;
  // Every current interface's traffic, in Current's order (empty: the
  // sample keeps none), and the stations of those that have some, by
  // Index: what a stream naming any of them would have been sent, kept
  // for GET /history?dev=NAME.
  std::vector<InterfaceTraffic> Traffic;
  std::vector<InterfaceStations> Stations;
  // The plain record holds the selected interface's figures (those of
  // Selected): its record is the plain one with its stations' figures. An
  // interface a view is made for needs no stations kept: its record has
  // them.
  bool PlainShowsSelected = false;
  // The device list's generation, a member of every view's record.
  std::uint64_t Devices = 0;
  // The interface the plain record is of (the selection when it was taken).
  std::string Selected;
};

// A record in the frames of one WebSocket text message with the record and
// a line feed, exactly as every stream writes them.
struct FramedRecord {
  std::string Message;
  // Where the record lies in Message when one frame holds it, else the
  // record itself (a message of more than 4082 bytes is cut into frames).
  std::size_t RecordOffset = 0;
  std::size_t RecordLength = 0;
  std::string SplitRecord;

  std::string_view record() const;
  std::size_t capacity() const { return Message.capacity() + SplitRecord.capacity(); }
};

// One view's record in a published sample.
struct InterfaceMessage {
  std::string Interface;  // as InterfaceView's
  FramedRecord Framed;
};

// One published sample. Never changed once published.
struct PublishedSample {
  std::uint64_t Sequence = 0;  // 1, 2, 3 ... in the order published
  std::int64_t Timestamp = 0;  // the record's ts
  // The plain record (the selected interface's), for every stream that
  // names none, for /history and /metrics clients alike.
  FramedRecord Plain;
  // The views' records, sorted by interface (the unknown names' first).
  std::vector<InterfaceMessage> Interfaces;
  // As SampleViews' Current, shared with the sample before while the list
  // stays the same (never null once encoded).
  std::shared_ptr<const std::vector<std::string>> Current;
  // As SampleViews'; a station list the sample before had for the same
  // interface is that one's.
  std::vector<InterfaceTraffic> Traffic;
  std::vector<InterfaceStations> Stations;
  std::uint64_t Devices = 0;        // as SampleViews'
  std::string Selected;             // as SampleViews'
  bool PlainShowsSelected = false;  // as SampleViews'
  // Where the interface's members begin in the plain record: what comes
  // before is every view's.
  std::size_t TrafficAt = 0;
  // How many JSON records were encoded for it: the plain one and each
  // view's that is not the plain one's.
  std::size_t Records = 1;
  // Why the sample could not be encoded ("json: unsupported value: NaN");
  // every message is then an empty text message and the sample is not kept.
  std::string Failure;

  std::string_view record() const { return Plain.record(); }
  // The record a stream naming `interface` gets (empty: the plain one);
  // none when the sample has none for it (see SampleViews::Current).
  const FramedRecord* recordFor(std::string_view interface) const;
  // Appends the record a stream naming the current interface `interface`
  // was sent, or would have been sent had one named it (without frames or
  // line feed); false when the sample kept nothing of it.
  bool appendRecordOf(std::string& out, std::string_view interface) const;
  bool hasRecordOf(std::string_view interface) const;
  // What it costs to keep: the records, their frames, the figures and the
  // value itself, and of that what it shares with `other` (the list of
  // names and station lists they both hold).
  std::size_t footprint() const;
  std::size_t sharedWith(const PublishedSample& other) const;
};
using SharedSample = std::shared_ptr<const PublishedSample>;

// Encodes a sample for publishing: the JSON record, a line feed, the
// frames; and the same for each view.
// The list of names and the station lists that are the same as in
// `previous` (the sample published before) are shared with it.
SharedSample encodeSample(const Metrics& sample, std::uint64_t sequence,
                          const SampleViews& views = {}, const PublishedSample* previous = nullptr);

}  // namespace cindra::service
