# Where `cmake --install` (and so the Debian packages) put the programs. One component per program, so
# each package installs only its own files: cmake --install build --component liftwell.
#
#   liftwell  sbin:              an administrator's command, run through sudo
#   sentrel   lib/sentrel:       started by the host server, never by people, so not on anyone's PATH
#                                (with sentrel-epoll, for hosts that refuse io_uring)
#   pages     share/man/man8:    both are system administration programs (man/CMakeLists.txt)
#   bash completion for liftwell: share/bash-completion/completions (completion/CMakeLists.txt)
set(SENTREL_INSTALL_DIR "lib/sentrel" CACHE STRING "directory for the sentrel program, relative to the prefix")

if(TARGET liftwell)
  install(TARGETS liftwell RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT liftwell)
endif()
if(TARGET sentrel)
  install(TARGETS sentrel RUNTIME DESTINATION ${SENTREL_INSTALL_DIR} COMPONENT sentrel)
endif()
# sentrel-epoll: what sentrel hands over to on a host that refuses io_uring; sentrel looks for it in
# its own directory.
if(TARGET sentrel_epoll)
  install(TARGETS sentrel_epoll RUNTIME DESTINATION ${SENTREL_INSTALL_DIR} COMPONENT sentrel)
endif()
