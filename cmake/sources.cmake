# The sources of each layer, per platform. The build, the unit tests and the
# fuzz targets (fuzz/CMakeLists.txt) take them from here. Each layer is a
# folder below src/ and includes only itself and the layers it builds on
# (scripts/check-layers holds the map and enforces it):
#   common <- hoststats
#   common <- service/os <- service/http
#   common, service/os, hoststats <- service/devices
#   service/devices, http/websocket_frame.hpp <- service/live
#   everything <- service/routes <- the program (src/cindra/)
# The service's sub-layers build one library, cindra_service.
set(CINDRA_SERVICE_LAYERS SERVICE_OS SERVICE_HTTP SERVICE_DEVICES SERVICE_LIVE SERVICE_ROUTES)
set(CINDRA_LAYERS COMMON HOSTSTATS ${CINDRA_SERVICE_LAYERS})

# Each layer's folder. Its unit tests are in the same folder below tests/unit/
# (tests/unit/service/http/ for src/service/http/), those of one platform in
# its linux/ or windows/ subfolder.
set(CINDRA_COMMON_DIR src/common)
set(CINDRA_HOSTSTATS_DIR src/hoststats)
set(CINDRA_SERVICE_OS_DIR src/service/os)
set(CINDRA_SERVICE_HTTP_DIR src/service/http)
set(CINDRA_SERVICE_DEVICES_DIR src/service/devices)
set(CINDRA_SERVICE_LIVE_DIR src/service/live)
set(CINDRA_SERVICE_ROUTES_DIR src/service/routes)

set(CINDRA_COMMON_SOURCES
  src/common/block_pools.cpp
  src/common/bounded_key.cpp
  src/common/local_time.cpp
  src/common/path.cpp
  src/common/text.cpp
  src/common/utf8.cpp)
set(CINDRA_COMMON_SOURCES_linux
  src/common/linux/broken_down_time.cpp)
set(CINDRA_COMMON_SOURCES_windows
  src/common/windows/broken_down_time.cpp
  src/common/windows/system_error.cpp
  src/common/windows/system_library.cpp
  src/common/windows/wide_text.cpp)

set(CINDRA_HOSTSTATS_SOURCES)
set(CINDRA_HOSTSTATS_SOURCES_linux
  src/hoststats/linux/cpu.cpp
  src/hoststats/linux/disk.cpp
  src/hoststats/linux/files.cpp
  src/hoststats/linux/interfaces.cpp
  src/hoststats/linux/memory.cpp
  src/hoststats/linux/net_dev.cpp
  src/hoststats/linux/temperatures.cpp)
set(CINDRA_HOSTSTATS_SOURCES_windows
  src/hoststats/windows/cpu.cpp
  src/hoststats/windows/disk.cpp
  src/hoststats/windows/interfaces.cpp
  src/hoststats/windows/memory.cpp
  src/hoststats/windows/temperatures.cpp
  src/hoststats/windows/thermal_zones.cpp)

set(CINDRA_SERVICE_OS_SOURCES
  src/service/os/console.cpp
  src/service/os/console_text.cpp
  src/service/os/log.cpp
  src/service/os/output_mode.cpp
  src/service/os/process.cpp
  src/service/os/reader_thread.cpp
  src/service/os/throw_stack.cpp
  src/service/os/workers.cpp)
set(CINDRA_SERVICE_OS_SOURCES_linux
  src/service/os/linux/limits.cpp
  src/service/os/linux/process.cpp
  src/service/os/linux/standard_streams.cpp
  src/service/os/linux/startup.cpp
  src/service/os/linux/terminal.cpp
  src/service/os/linux/throw_hook.cpp)
set(CINDRA_SERVICE_OS_SOURCES_windows
  src/service/os/windows/command_line.cpp
  src/service/os/windows/limits.cpp
  src/service/os/windows/process.cpp
  src/service/os/windows/standard_streams.cpp
  src/service/os/windows/startup.cpp
  src/service/os/windows/terminal.cpp
  src/service/os/windows/throw_hook.cpp)

set(CINDRA_SERVICE_HTTP_SOURCES
  src/service/http/access_log.cpp
  src/service/http/address_text.cpp
  src/service/http/cap_episode.cpp
  src/service/http/connection.cpp
  src/service/http/connection_table.cpp
  src/service/http/context.cpp
  src/service/http/descriptor_records.cpp
  src/service/http/field_text.cpp
  src/service/http/host_rule.cpp
  src/service/http/http_date.cpp
  src/service/http/recovery.cpp
  src/service/http/request_target.cpp
  src/service/http/router.cpp
  src/service/http/server.cpp
  src/service/http/socket_error_text.cpp
  src/service/http/websocket_frame.cpp
  src/service/http/websocket_handshake.cpp)
set(CINDRA_SERVICE_HTTP_SOURCES_linux
  src/service/http/linux/listen_address.cpp
  src/service/http/linux/send_queue.cpp)
set(CINDRA_SERVICE_HTTP_SOURCES_windows
  src/service/http/windows/accept_ex_through_winsock.cpp
  src/service/http/windows/listen_address.cpp
  src/service/http/windows/send_queue.cpp)

set(CINDRA_SERVICE_DEVICES_SOURCES
  src/service/devices/discovery.cpp
  src/service/devices/state.cpp
  src/service/devices/station_dump.cpp
  src/service/devices/station_monitor.cpp)
set(CINDRA_SERVICE_DEVICES_SOURCES_linux
  src/service/devices/linux/link_watcher.cpp)
set(CINDRA_SERVICE_DEVICES_SOURCES_windows
  src/service/devices/windows/link_watcher.cpp)

set(CINDRA_SERVICE_LIVE_SOURCES
  src/service/live/json.cpp
  src/service/live/metrics.cpp
  src/service/live/metrics_json.cpp
  src/service/live/prometheus.cpp
  src/service/live/published_sample.cpp
  src/service/live/rate_table.cpp
  src/service/live/sample_board.cpp
  src/service/live/sampler.cpp
  src/service/live/sources.cpp
  src/service/live/strongest_stations.cpp
  src/service/live/viewers.cpp)
set(CINDRA_SERVICE_LIVE_SOURCES_linux
  src/service/live/linux/temperature_period.cpp)
set(CINDRA_SERVICE_LIVE_SOURCES_windows
  src/service/live/windows/temperature_period.cpp)

set(CINDRA_SERVICE_ROUTES_SOURCES
  src/service/routes/endpoints.cpp
  src/service/routes/stream.cpp
  src/service/routes/stream_table.cpp)
set(CINDRA_SERVICE_ROUTES_SOURCES_linux)
set(CINDRA_SERVICE_ROUTES_SOURCES_windows)

set(CINDRA_PROGRAM_SOURCES
  src/cindra/main.cpp)

# The sources of the layers named after `root` for one platform, as paths
# below `root`.
function(cindra_layer_sources out platform root)
  set(sources)
  foreach(layer ${ARGN})
    foreach(source ${CINDRA_${layer}_SOURCES} ${CINDRA_${layer}_SOURCES_${platform}})
      list(APPEND sources ${root}/${source})
    endforeach()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The unit tests of the layers for one platform: each layer's folder below
# `root`/tests/unit and its `platform` subfolder. A test file anywhere else
# would never be built, so it stops the configuration.
function(cindra_layer_tests out platform root)
  set(tests)
  set(folders)
  foreach(layer ${ARGN})
    string(REGEX REPLACE "^src/" "" folder ${CINDRA_${layer}_DIR})
    list(APPEND folders ${folder})
    file(GLOB found CONFIGURE_DEPENDS ${root}/tests/unit/${folder}/*.cpp
         ${root}/tests/unit/${folder}/${platform}/*.cpp)
    list(APPEND tests ${found})
  endforeach()
  file(GLOB_RECURSE every RELATIVE ${root}/tests/unit CONFIGURE_DEPENDS ${root}/tests/unit/*_test.cpp)
  foreach(test ${every})
    get_filename_component(folder ${test} DIRECTORY)
    string(REGEX REPLACE "/(linux|windows)$" "" folder "${folder}")
    if(NOT folder IN_LIST folders)
      message(FATAL_ERROR "tests/unit/${test} is in no layer's folder (cmake/sources.cmake)")
    endif()
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()
