# What `cmake --install` (and `make install PREFIX=...`) puts in place:
#   bin/qobview, bin/qobtar (beside it, where qobtar looks first),
#   share/man/man1/qobview.1 and qobtar.1,
#   share/qobview/dos/QOBVIEW.COM when the DOS build produced it.
include(GNUInstallDirs)

if(TARGET qobview)
  install(TARGETS qobview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET qobtar)
  install(TARGETS qobtar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/man/qobview.1 ${PROJECT_SOURCE_DIR}/man/qobtar.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The DOS build needs a compiler that not every machine has.
install(FILES ${CMAKE_BINARY_DIR}/dos/QOBVIEW.COM
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qobview/dos OPTIONAL)
