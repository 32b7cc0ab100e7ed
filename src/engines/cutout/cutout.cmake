# The background cut-out: OpenCV's DNN module runs the ONNX model, the core's HTTPS client
# downloads it. The model's digest, size and download addresses are settings of the build; no
# address by default.
set(TZ_CUTOUT_MODEL_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "SHA-256 of the published cut-out model file")
set(TZ_CUTOUT_MODEL_SIZE "0" CACHE STRING "size in bytes of the published cut-out model file")
set(TZ_CUTOUT_MODEL_URLS "" CACHE STRING "download addresses of the cut-out model (;-separated)")
set(TZ_CUTOUT_MODEL_URLS_JSON "")
foreach(url IN LISTS TZ_CUTOUT_MODEL_URLS)
  if(TZ_CUTOUT_MODEL_URLS_JSON)
    string(APPEND TZ_CUTOUT_MODEL_URLS_JSON ", ")
  endif()
  string(APPEND TZ_CUTOUT_MODEL_URLS_JSON "\"${url}\"")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/birefnet.json ${TZ_EMBED_DIR}/engines/birefnet.json @ONLY)
file(READ ${TZ_EMBED_DIR}/engines/birefnet.json TZ_CUTOUT_LOCK_JSON)
configure_file(${CMAKE_CURRENT_LIST_DIR}/birefnet_lock.h.in
               ${TZ_EMBED_DIR}/engines/cutout/birefnet_lock.h @ONLY)

find_package(OpenCV REQUIRED COMPONENTS core dnn)
target_include_directories(tz_engines SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
target_link_libraries(tz_engines PUBLIC opencv_core opencv_dnn)
