#include "service/live/published_sample.hpp"

#include <algorithm>
#include <utility>

#include "service/http/websocket_frame.hpp"
#include "service/live/metrics_json.hpp"

namespace cindra::service {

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
  if (std::binary_search(Current.begin(), Current.end(), interface)) return nullptr;
  // The unknown names' view sorts first.
  if (!Interfaces.empty() && Interfaces.front().Interface.empty())
    return &Interfaces.front().Framed;
  return nullptr;
}

std::size_t PublishedSample::footprint() const {
  std::size_t bytes = sizeof(PublishedSample) + Plain.capacity() + Failure.capacity() +
                      Interfaces.capacity() * sizeof(InterfaceMessage) +
                      Current.capacity() * sizeof(std::string);
  for (const InterfaceMessage& message : Interfaces)
    bytes += message.Interface.capacity() + message.Framed.capacity();
  for (const std::string& name : Current) bytes += name.capacity();
  bytes += Selected.capacity();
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
    if (frames.size() == 1) {
      framed.RecordOffset = frames.front().size() - payload.size();
      framed.RecordLength = payload.size() - 1;
    } else {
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
  const std::string member = R"(,"devices":)" + std::to_string(generation) + "}\n";
  std::string payload;
  // Exactly its size: a kept record costs what it holds.
  payload.reserve(record.size() - 1 + members.size() + member.size());
  payload.append(record.substr(0, record.size() - 1)).append(members).append(member);
  return payload;
}

std::string withLineFeed(std::string_view record) {
  std::string payload;
  payload.reserve(record.size() + 1);
  payload.append(record).push_back('\n');
  return payload;
}

}  // namespace

SharedSample encodeSample(const Metrics& sample, std::uint64_t sequence, const SampleViews& views) {
  auto published = std::make_shared<PublishedSample>();
  published->Sequence = sequence;
  published->Timestamp = sample.Timestamp;
  auto encoded = encodeMetrics(sample);
  if (!encoded) {
    published->Failure = std::move(encoded.error());
    published->Plain = frameRecord({});
    return published;
  }
  published->Plain = frameRecord(withLineFeed(*encoded));
  published->Current = views.Current;
  published->Selected = views.Selected;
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
