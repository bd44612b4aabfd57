# The lumicore command family: the upgrade (its steps in files of their own), its update check, its
# cleanup and list subcommands and their prompts.
target_sources(liftwell_cmd PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/lumicore_run.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lumicore_obtain.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lumicore_docs.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lumicore_prompt.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lumicore_check.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lumicore_cleanup.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/lumicore_list.cc)
target_link_libraries(liftwell_cmd PUBLIC downloader filevalidator installer)
add_unit_test(liftwell_lumicore_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lumicore_test.cc DEPS liftwell_cmd)
