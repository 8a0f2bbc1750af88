# The Win32 + WebView2 backend (App/Platform, windows, web views), in its own folder.
if(LUMORA_BACKEND STREQUAL "win32")
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/webview ${CMAKE_CURRENT_BINARY_DIR}/webview)
endif()
