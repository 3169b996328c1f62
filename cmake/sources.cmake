# The sources of each layer, per platform. The build and the fuzz targets
# (fuzz/CMakeLists.txt) take them from here. Each layer includes only itself
# and the layers before it (scripts/check-layers):
#   common <- hoststats <- service <- the program (src/cindra/)
set(CINDRA_COMMON_SOURCES
  src/common/local_time.cpp
  src/common/path.cpp
  src/common/text.cpp
  src/common/utf8.cpp)
set(CINDRA_COMMON_SOURCES_linux)
set(CINDRA_COMMON_SOURCES_windows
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

set(CINDRA_SERVICE_SOURCES
  src/service/access_log.cpp
  src/service/connections.cpp
  src/service/console.cpp
  src/service/discovery.cpp
  src/service/endpoints.cpp
  src/service/host_rule.cpp
  src/service/json.cpp
  src/service/log.cpp
  src/service/metrics.cpp
  src/service/metrics_json.cpp
  src/service/prometheus.cpp
  src/service/recovery.cpp
  src/service/request_target.cpp
  src/service/router.cpp
  src/service/sampler.cpp
  src/service/server.cpp
  src/service/state.cpp
  src/service/stream.cpp
  src/service/throw_stack.cpp
  src/service/wifi.cpp
  src/service/workers.cpp)
set(CINDRA_SERVICE_SOURCES_linux
  src/service/linux/limits.cpp
  src/service/linux/link_watcher.cpp
  src/service/linux/process.cpp
  src/service/linux/throw_hook.cpp)
set(CINDRA_SERVICE_SOURCES_windows
  src/service/windows/accept_ex_through_winsock.cpp
  src/service/windows/command_line.cpp
  src/service/windows/limits.cpp
  src/service/windows/link_watcher.cpp
  src/service/windows/process.cpp
  src/service/windows/startup.cpp
  src/service/windows/terminal.cpp
  src/service/windows/throw_hook.cpp)

set(CINDRA_PROGRAM_SOURCES
  src/cindra/main.cpp)

# The list of one layer for one platform, as paths below `root`.
function(cindra_layer_sources out layer platform root)
  set(sources)
  foreach(source ${CINDRA_${layer}_SOURCES} ${CINDRA_${layer}_SOURCES_${platform}})
    list(APPEND sources ${root}/${source})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
