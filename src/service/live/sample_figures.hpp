#pragma once
// Every figure of a sample: its member in the JSON record and the family of
// /metrics that exposes the same reading, or why none does. Both encoders
// take their names from here, so a figure the record gains has to say
// where /metrics shows it (and a family /metrics gains, which figure it
// shows); the tests hold each encoder to these lists.

#include <array>
#include <string_view>

namespace cindra::service {

// A family of the Prometheus text exposition.
struct Family {
  std::string_view Name;
  std::string_view Type;  // "counter" or "gauge"
  std::string_view Help;
};

// One member of the record. /metrics exposes raw readings where the record
// may hold what the page draws from them (a percentage, a rate): Exposed is
// the family of the reading the figure is made from, and Unexposed, when
// there is none, says why.
struct Figure {
  std::string_view Key;
  const Family* Exposed = nullptr;
  std::string_view Unexposed = {};
};

namespace families {

inline constexpr Family CPUSeconds{"cindra_cpu_seconds_total", "counter",
                                   "Seconds the CPUs spent in each mode since boot."};
inline constexpr Family MemoryTotal{"cindra_memory_total_bytes", "gauge", "Physical memory."};
inline constexpr Family MemoryUsed{"cindra_memory_used_bytes", "gauge", "Physical memory in use."};
inline constexpr Family DiskTotal{"cindra_disk_total_bytes", "gauge", "Size of the file system."};
inline constexpr Family DiskUsed{"cindra_disk_used_bytes", "gauge",
                                 "Used bytes of the file system."};
inline constexpr Family Temperature{"cindra_temperature_celsius", "gauge", "Temperature sensors."};
inline constexpr Family NetworkReceive{"cindra_network_receive_bytes_total", "counter",
                                       "Bytes received."};
inline constexpr Family NetworkTransmit{"cindra_network_transmit_bytes_total", "counter",
                                        "Bytes sent."};
// A station's figures as node_exporter's wifi collector names them.
inline constexpr Family StationSignal{"cindra_wifi_station_signal_dbm", "gauge",
                                      "Signal of each associated wireless station."};
inline constexpr Family StationReceiveBitrate{
    "cindra_wifi_station_receive_bits_per_second", "gauge",
    "Bitrate of the last frames received from the station."};
inline constexpr Family StationTransmitBitrate{"cindra_wifi_station_transmit_bits_per_second",
                                               "gauge",
                                               "Bitrate of the last frames sent to the station."};
inline constexpr Family StationReceiveBytes{"cindra_wifi_station_receive_bytes_total", "counter",
                                            "Bytes received from the station."};
inline constexpr Family StationTransmitBytes{"cindra_wifi_station_transmit_bytes_total", "counter",
                                             "Bytes sent to the station."};
inline constexpr Family StationTransmitRetries{"cindra_wifi_station_transmit_retries_total",
                                               "counter", "Retries of frames sent to the station."};
inline constexpr Family StationTransmitFailed{"cindra_wifi_station_transmit_failed_total",
                                              "counter", "Frames sent to the station that failed."};
inline constexpr Family StationConnected{"cindra_wifi_station_connected_seconds_total", "counter",
                                         "Seconds the station has been associated."};
inline constexpr Family StationInactive{"cindra_wifi_station_inactive_seconds", "gauge",
                                        "Seconds since the station was last heard or sent to."};

}  // namespace families

namespace figures {

// The record's members.
inline constexpr Figure Timestamp{"ts", nullptr, "a scrape is stamped by its scraper"};
inline constexpr Figure CPUPercent{"cpu_percent", &families::CPUSeconds};
inline constexpr Figure RAMTotal{"ram_total", &families::MemoryTotal};
inline constexpr Figure RAMUsed{"ram_used", &families::MemoryUsed};
inline constexpr Figure RAMPercent{"ram_percent", &families::MemoryUsed};
inline constexpr Figure DiskTotal{"disk_total", &families::DiskTotal};
inline constexpr Figure DiskUsed{"disk_used", &families::DiskUsed};
inline constexpr Figure DiskPercent{"disk_percent", &families::DiskUsed};
inline constexpr Figure Temps{"temps", &families::Temperature};
inline constexpr Figure NetRx{"net_rx", &families::NetworkReceive};
inline constexpr Figure NetTx{"net_tx", &families::NetworkTransmit};
inline constexpr Figure NetRxRate{"net_rx_rate", &families::NetworkReceive};
inline constexpr Figure NetTxRate{"net_tx_rate", &families::NetworkTransmit};
inline constexpr Figure WiFiClients{"wifi_clients", &families::StationSignal};
inline constexpr Figure Stations{"stations", nullptr, "each station's figures are their own"};
inline constexpr Figure Devices{"devices", nullptr,
                                "the device list's generation, which only tells the page to "
                                "fetch the list again"};

// A station's members in "stations".
inline constexpr Figure StationConnected{"connected_seconds", &families::StationConnected};
inline constexpr Figure StationInactive{"inactive_ms", &families::StationInactive};
inline constexpr Figure StationReceiveBitrate{"rx_bitrate", &families::StationReceiveBitrate};
inline constexpr Figure StationReceiveBitrateInfo{"rx_bitrate_info", nullptr,
                                                  "a text, not a number"};
inline constexpr Figure StationReceiveBytes{"rx_bytes", &families::StationReceiveBytes};
inline constexpr Figure StationReceivePackets{"rx_packets", nullptr,
                                              "node_exporter's wifi collector has no such family"};
inline constexpr Figure StationSignal{"signal", &families::StationSignal};
inline constexpr Figure StationSignalAverage{"signal_avg", nullptr,
                                             "node_exporter's wifi collector has no such family"};
inline constexpr Figure StationTransmitBitrate{"tx_bitrate", &families::StationTransmitBitrate};
inline constexpr Figure StationTransmitBitrateInfo{"tx_bitrate_info", nullptr,
                                                   "a text, not a number"};
inline constexpr Figure StationTransmitBytes{"tx_bytes", &families::StationTransmitBytes};
inline constexpr Figure StationTransmitFailed{"tx_failed", &families::StationTransmitFailed};
inline constexpr Figure StationTransmitPackets{"tx_packets", nullptr,
                                               "node_exporter's wifi collector has no such family"};
inline constexpr Figure StationTransmitRetries{"tx_retries", &families::StationTransmitRetries};

}  // namespace figures

// The record's members in the order it holds them ("stations" and
// "devices" only in the records that have them).
inline constexpr std::array recordFigures{
    &figures::Timestamp,  &figures::CPUPercent,  &figures::RAMTotal, &figures::RAMUsed,
    &figures::RAMPercent, &figures::DiskTotal,   &figures::DiskUsed, &figures::DiskPercent,
    &figures::Temps,      &figures::NetRx,       &figures::NetTx,    &figures::NetRxRate,
    &figures::NetTxRate,  &figures::WiFiClients, &figures::Stations, &figures::Devices,
};

// A station's members in the order its object holds them (each only when
// the dump gave it).
inline constexpr std::array stationFigures{
    &figures::StationConnected,       &figures::StationInactive,
    &figures::StationReceiveBitrate,  &figures::StationReceiveBitrateInfo,
    &figures::StationReceiveBytes,    &figures::StationReceivePackets,
    &figures::StationSignal,          &figures::StationSignalAverage,
    &figures::StationTransmitBitrate, &figures::StationTransmitBitrateInfo,
    &figures::StationTransmitBytes,   &figures::StationTransmitFailed,
    &figures::StationTransmitPackets, &figures::StationTransmitRetries,
};

}  // namespace cindra::service
