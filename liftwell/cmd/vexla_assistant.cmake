# The vexla-assistant command family: install, select, list, list-available and cleanup.
target_sources(liftwell_cmd PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vexla_assistant_install.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexla_assistant_select.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexla_assistant_list.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexla_assistant_cleanup.cc
  ${CMAKE_CURRENT_LIST_DIR}/vexla_assistant_json.cc
  ${CMAKE_CURRENT_LIST_DIR}/assistant_aligner.cc)
target_link_libraries(liftwell_cmd PUBLIC assistant downloader)

add_unit_test(liftwell_vexla_assistant_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistant_aligner_test.cc ${CMAKE_CURRENT_LIST_DIR}/vexla_assistant_test.cc
  DEPS liftwell_cmd assistant_test_util)
