#pragma once
// Every figure of a sample and where /metrics shows it: the families of
// /metrics, which its encoder writes from here, each with the members of
// the JSON record made from its readings, and the members no family shows,
// each with the reason. The tests hold both encoders to it: a member the
// record gains has to name its family or say why it has none, and a family
// /metrics gains has to say which figure it shows.

#include <array>
#include <string_view>

namespace cindra::service {

// A family of the Prometheus text exposition, and the figures of the sample
// made from the readings it exposes: members of the record by their keys,
// a station's members in "stations" as "stations.KEY". /metrics exposes
// raw readings where the record holds what the page draws from them (a
// percentage, a rate), so a family may show more than one figure.
struct Family {
  std::string_view Name;
  std::string_view Type;  // "counter" or "gauge"
  std::string_view Help;
  std::array<std::string_view, 2> Shows{};
};

namespace families {

inline constexpr Family CPUSeconds{"cindra_cpu_seconds_total",
                                   "counter",
                                   "Seconds the CPUs spent in each mode since boot.",
                                   {"cpu_percent"}};
inline constexpr Family MemoryTotal{
    "cindra_memory_total_bytes", "gauge", "Physical memory.", {"ram_total"}};
inline constexpr Family MemoryUsed{
    "cindra_memory_used_bytes", "gauge", "Physical memory in use.", {"ram_used", "ram_percent"}};
inline constexpr Family DiskTotal{
    "cindra_disk_total_bytes", "gauge", "Size of the file system.", {"disk_total"}};
inline constexpr Family DiskUsed{"cindra_disk_used_bytes",
                                 "gauge",
                                 "Used bytes of the file system.",
                                 {"disk_used", "disk_percent"}};
inline constexpr Family Temperature{
    "cindra_temperature_celsius", "gauge", "Temperature sensors.", {"temps"}};
inline constexpr Family NetworkReceive{
    "cindra_network_receive_bytes_total", "counter", "Bytes received.", {"net_rx", "net_rx_rate"}};
inline constexpr Family NetworkTransmit{
    "cindra_network_transmit_bytes_total", "counter", "Bytes sent.", {"net_tx", "net_tx_rate"}};
// A station's figures as node_exporter's wifi collector names them.
inline constexpr Family StationSignal{"cindra_wifi_station_signal_dbm",
                                      "gauge",
                                      "Signal of each associated wireless station.",
                                      {"wifi_clients", "stations.signal"}};
inline constexpr Family StationReceiveBitrate{
    "cindra_wifi_station_receive_bits_per_second",
    "gauge",
    "Bitrate of the last frames received from the station.",
    {"stations.rx_bitrate"}};
inline constexpr Family StationTransmitBitrate{"cindra_wifi_station_transmit_bits_per_second",
                                               "gauge",
                                               "Bitrate of the last frames sent to the station.",
                                               {"stations.tx_bitrate"}};
inline constexpr Family StationReceiveBytes{"cindra_wifi_station_receive_bytes_total",
                                            "counter",
                                            "Bytes received from the station.",
                                            {"stations.rx_bytes"}};
inline constexpr Family StationTransmitBytes{"cindra_wifi_station_transmit_bytes_total",
                                             "counter",
                                             "Bytes sent to the station.",
                                             {"stations.tx_bytes"}};
inline constexpr Family StationTransmitRetries{"cindra_wifi_station_transmit_retries_total",
                                               "counter",
                                               "Retries of frames sent to the station.",
                                               {"stations.tx_retries"}};
inline constexpr Family StationTransmitFailed{"cindra_wifi_station_transmit_failed_total",
                                              "counter",
                                              "Frames sent to the station that failed.",
                                              {"stations.tx_failed"}};
inline constexpr Family StationConnected{"cindra_wifi_station_connected_seconds_total",
                                         "counter",
                                         "Seconds the station has been associated.",
                                         {"stations.connected_seconds"}};
inline constexpr Family StationInactive{"cindra_wifi_station_inactive_seconds",
                                        "gauge",
                                        "Seconds since the station was last heard or sent to.",
                                        {"stations.inactive_ms"}};

}  // namespace families

// Every family /metrics writes, in the order it writes them.
inline constexpr std::array exposedFamilies{
    &families::CPUSeconds,
    &families::MemoryTotal,
    &families::MemoryUsed,
    &families::DiskTotal,
    &families::DiskUsed,
    &families::Temperature,
    &families::NetworkReceive,
    &families::NetworkTransmit,
    &families::StationSignal,
    &families::StationReceiveBitrate,
    &families::StationTransmitBitrate,
    &families::StationReceiveBytes,
    &families::StationTransmitBytes,
    &families::StationTransmitRetries,
    &families::StationTransmitFailed,
    &families::StationConnected,
    &families::StationInactive,
};

// The figures of the sample that no family shows, and why.
struct Unexposed {
  std::string_view Why;
  std::array<std::string_view, 3> Figures{};
};
inline constexpr std::array unexposedFigures{
    Unexposed{"a scrape is stamped by its scraper", {"ts"}},
    Unexposed{"the device list's generation only tells the page to fetch the list again",
              {"devices"}},
    Unexposed{"each station's figures are their own, and a bitrate's description is a text",
              {"stations", "stations.rx_bitrate_info", "stations.tx_bitrate_info"}},
    Unexposed{"node_exporter's wifi collector, whose names these are, has none of them",
              {"stations.rx_packets", "stations.tx_packets", "stations.signal_avg"}},
};

}  // namespace cindra::service
