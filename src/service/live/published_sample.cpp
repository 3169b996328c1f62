#include "service/live/published_sample.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "service/http/websocket_frame.hpp"
#include "service/live/metrics_json.hpp"

namespace cindra::service {

// The view points into this object's own strings and must not outlive it. An empty message gives
// an empty view.
std::string_view FramedRecord::record() const {
  if (!SplitRecord.empty()) return SplitRecord;
  return std::string_view(Message).substr(RecordOffset, RecordLength);
}

const FramedRecord* PublishedSample::recordFor(std::string_view interface) const {
  if (interface.empty() || !Failure.empty()) return &Plain;
  const auto byName = [](const InterfaceMessage& message, std::string_view name) {
    return message.Interface < name;
  };
  const auto found = std::lower_bound(Interfaces.begin(), Interfaces.end(), interface, byName);
  if (found != Interfaces.end() && found->Interface == interface) return &found->Framed;
  if (Current && std::binary_search(Current->begin(), Current->end(), interface)) return nullptr;
  // The unknown names' view sorts first.
  if (!Interfaces.empty() && Interfaces.front().Interface.empty())
    return &Interfaces.front().Framed;
  return nullptr;
}

namespace {

// What a heap block costs beyond what it holds, and a map node beyond its
// value (its colour and three links), rounded up on every build.
constexpr std::size_t blockOverhead = 16;
constexpr std::size_t mapNodeOverhead = 32 + blockOverhead;

std::size_t textBytes(const std::string& text) {
  // A short text lives inside the string itself.
  return text.capacity() > 15 ? text.capacity() + 1 + blockOverhead : 0;
}

std::size_t namesBytes(const std::vector<std::string>& names) {
  std::size_t bytes = sizeof(names) + 2 * blockOverhead + names.capacity() * sizeof(std::string);
  for (const std::string& name : names) bytes += textBytes(name);
  return bytes;
}

std::size_t stationBytes(const service::StationLinks& stations) {
  std::size_t bytes = sizeof(stations) + 2 * blockOverhead;
  for (const auto& [address, link] : stations) {
    bytes += mapNodeOverhead + sizeof(std::pair<const std::string, service::StationLink>) +
             textBytes(address);
    if (link.ReceiveRate) bytes += textBytes(link.ReceiveRate->Description);
    if (link.TransmitRate) bytes += textBytes(link.TransmitRate->Description);
  }
  return bytes;
}

// The place of `interface` among the sample's current interfaces, when it
// kept their figures.
std::optional<std::size_t> placeOf(const PublishedSample& sample, std::string_view interface) {
  if (!sample.Current || sample.Traffic.size() != sample.Current->size()) return std::nullopt;
  const std::vector<std::string>& names = *sample.Current;
  const auto found = std::lower_bound(names.begin(), names.end(), interface);
  if (found == names.end() || *found != interface) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

const InterfaceStations* stationsAt(const std::vector<InterfaceStations>& stations,
                                    std::size_t place) {
  const auto found = std::lower_bound(
      stations.begin(), stations.end(), place,
      [](const InterfaceStations& entry, std::size_t index) { return entry.Index < index; });
  if (found == stations.end() || found->Index != place || !found->List) return nullptr;
  return &*found;
}

}  // namespace

bool PublishedSample::hasRecordOf(std::string_view interface) const {
  if (!Failure.empty() || interface.empty()) return false;
  if (placeOf(*this, interface)) return true;
  return std::any_of(
      Interfaces.begin(), Interfaces.end(),
      [interface](const InterfaceMessage& view) { return view.Interface == interface; });
}

bool PublishedSample::appendRecordOf(std::string& out, std::string_view interface) const {
  if (!Failure.empty() || interface.empty()) return false;
  // The record its stream was sent, when one named it then.
  const auto byName = [](const InterfaceMessage& message, std::string_view name) {
    return message.Interface < name;
  };
  const auto own = std::lower_bound(Interfaces.begin(), Interfaces.end(), interface, byName);
  if (own != Interfaces.end() && own->Interface == interface) {
    out.append(own->Framed.record());
    return true;
  }
  const std::optional<std::size_t> place = placeOf(*this, interface);
  if (!place) return false;
  static const service::StationLinks noStations;
  const InterfaceStations* kept = stationsAt(Stations, *place);
  const service::StationLinks& stations = kept ? *kept->List : noStations;
  const std::size_t before = out.size();
  // The selected interface's: the plain record's encoding with its
  // stations' figures, as its stream's.
  if (PlainShowsSelected && interface == Selected) {
    const std::string_view plain = Plain.record();
    out.append(plain.substr(0, plain.size() - 1));
  } else {
    // Else the same record made now: the plain record's members up to the
    // interface's, its own, and the list's generation.
    out.append(Plain.record().substr(0, TrafficAt));
    if (!appendInterfaceMembers(out, Traffic[*place], signalsOf(stations))) {
      out.resize(before);  // cannot be: the rates are whole numbers of bytes
      return false;
    }
  }
  if (!appendStationsMember(out, stations)) {
    out.resize(before);  // cannot be: a bitrate the dump gave is finite
    return false;
  }
  appendDevicesMember(out, Devices);
  out.push_back('}');
  return true;
}

std::size_t PublishedSample::footprint() const {
  std::size_t bytes = sizeof(PublishedSample) + Plain.capacity() + Failure.capacity() +
                      Interfaces.capacity() * sizeof(InterfaceMessage) +
                      Traffic.capacity() * sizeof(InterfaceTraffic) +
                      Stations.capacity() * sizeof(InterfaceStations);
  for (const InterfaceMessage& message : Interfaces)
    bytes += message.Interface.capacity() + message.Framed.capacity();
  if (Current) bytes += namesBytes(*Current);
  for (const InterfaceStations& entry : Stations)
    if (entry.List) bytes += stationBytes(*entry.List);
  bytes += Selected.capacity();
  return bytes;
}

std::size_t PublishedSample::sharedWith(const PublishedSample& other) const {
  std::size_t bytes = 0;
  if (Current && Current == other.Current) bytes += namesBytes(*Current);
  if (Stations.empty() || other.Stations.empty()) return bytes;
  std::vector<const service::StationLinks*> theirs;
  theirs.reserve(other.Stations.size());
  for (const InterfaceStations& entry : other.Stations) theirs.push_back(entry.List.get());
  std::sort(theirs.begin(), theirs.end());
  for (const InterfaceStations& entry : Stations)
    if (entry.List && std::binary_search(theirs.begin(), theirs.end(), entry.List.get()))
      bytes += stationBytes(*entry.List);
  return bytes;
}

namespace {

// `payload` (a record and its line feed, or nothing) in its frames.
FramedRecord frameRecord(std::string payload) {
  FramedRecord framed;
  const std::vector<std::string> frames = frameTextMessage(payload);
  std::size_t size = 0;
  for (const std::string& frame : frames) size += frame.size();
  framed.Message.reserve(size);
  for (const std::string& frame : frames) framed.Message += frame;
  if (!payload.empty()) {
    // The payload ends the frame, so the size difference is the header's length: a 101-byte
    // payload in a 103-byte frame gives offset 2 and length 100, the line feed left out.
    if (frames.size() == 1) {
      framed.RecordOffset = frames.front().size() - payload.size();
      framed.RecordLength = payload.size() - 1;
    } else {
      // Frame headers interrupt the record here, so a contiguous copy is kept without its line
      // feed.
      payload.pop_back();
      framed.SplitRecord = std::move(payload);
    }
  }
  return framed;
}

// A record with `members` (",..." or nothing) and the device list's
// generation as its last members, and a line feed.
std::string withDevices(std::string_view record, std::string_view members,
                        std::uint64_t generation) {
  std::string member;
  appendDevicesMember(member, generation);
  std::string payload;
  // Exactly its size: a kept record costs what it holds.
  payload.reserve(record.size() - 1 + members.size() + member.size() + 2);
  payload.append(record.substr(0, record.size() - 1)).append(members).append(member);
  payload.append("}\n");
  return payload;
}

std::string withLineFeed(std::string_view record) {
  std::string payload;
  payload.reserve(record.size() + 1);
  payload.append(record).push_back('\n');
  return payload;
}

// The views' station lists by place, each one that the sample before held
// for the same interface, unchanged, taken from it instead.
std::vector<InterfaceStations> shareStations(const SampleViews& views,
                                             const PublishedSample* previous) {
  std::vector<InterfaceStations> stations;
  for (const InterfaceStations& entry : views.Stations) {
    if (!entry.List || entry.List->empty() || entry.Index >= views.Current.size()) continue;
    InterfaceStations kept = entry;
    if (previous) {
      if (const auto place = placeOf(*previous, views.Current[entry.Index])) {
        const InterfaceStations* before = stationsAt(previous->Stations, *place);
        if (before && *before->List == *entry.List) kept.List = before->List;
      }
    }
    stations.push_back(std::move(kept));
  }
  std::sort(
      stations.begin(), stations.end(),
      [](const InterfaceStations& a, const InterfaceStations& b) { return a.Index < b.Index; });
  return stations;
}

}  // namespace

SharedSample encodeSample(const Metrics& sample, std::uint64_t sequence, const SampleViews& views,
                          const PublishedSample* previous) {
  auto published = std::make_shared<PublishedSample>();
  published->Sequence = sequence;
  published->Timestamp = sample.Timestamp;
  std::size_t trafficAt = 0;
  auto encoded = encodeMetrics(sample, &trafficAt);
  if (!encoded) {
    published->Failure = std::move(encoded.error());
    published->Plain = frameRecord({});
    return published;
  }
  published->Plain = frameRecord(withLineFeed(*encoded));
  if (previous && previous->Current && *previous->Current == views.Current)
    published->Current = previous->Current;
  else
    published->Current = std::make_shared<const std::vector<std::string>>(views.Current);
  published->Selected = views.Selected;
  published->PlainShowsSelected = views.PlainShowsSelected;
  published->Devices = views.Devices;
  published->TrafficAt = trafficAt;
  if (views.Traffic.size() == views.Current.size()) {
    published->Traffic = views.Traffic;
    published->Stations = shareStations(views, previous);
  }
  for (const InterfaceView& view : views.Views) {
    std::string own;
    // The plain record's view adds only its stations to it.
    std::string stations;
    if (!view.Plain) {
      auto record = encodeMetrics(view.Sample);
      if (!record) continue;  // cannot be: its numbers are the plain record's
      own = std::move(*record);
      ++published->Records;
    } else if (view.Sample.Stations) {
      stations.reserve(stationsMemberSize(*view.Sample.Stations));
      if (!appendStationsMember(stations, *view.Sample.Stations)) continue;  // as above
    }
    published->Interfaces.push_back(InterfaceMessage{
        view.Interface,
        frameRecord(withDevices(view.Plain ? *encoded : own, stations, views.Devices))});
  }
  std::sort(published->Interfaces.begin(), published->Interfaces.end(),
            [](const InterfaceMessage& a, const InterfaceMessage& b) {
              return a.Interface < b.Interface;
            });
  return published;
}

}  // namespace cindra::service
