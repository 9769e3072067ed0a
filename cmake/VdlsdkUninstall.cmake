# The `uninstall` target: removes the files that `cmake --install` put in place
# from this build tree, as its install manifests list them (install_manifest.txt,
# and install_manifest_<component>.txt of an install of one component, such as
# `--component simulator`), under DESTDIR when it is set. Each manifest holds
# the last install of its kind from this tree. Directories are left in place.
#
#   cmake -DVDLSDK_BUILD_DIR=<build> -P VdlsdkUninstall.cmake
file(GLOB manifests "${VDLSDK_BUILD_DIR}/install_manifest*.txt")
if(NOT manifests)
  message(FATAL_ERROR "nothing to uninstall: no install_manifest.txt in ${VDLSDK_BUILD_DIR} "
                      "(no install was made from this build tree)")
endif()
foreach(manifest IN LISTS manifests)
  file(STRINGS "${manifest}" installed)
  foreach(file IN LISTS installed)
    set(file "$ENV{DESTDIR}${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(STATUS "Uninstalling: ${file}")
      file(REMOVE "${file}")
      if(IS_SYMLINK "${file}" OR EXISTS "${file}")
        message(FATAL_ERROR "could not remove ${file}")
      endif()
    else()
      message(STATUS "Not installed: ${file}")
    endif()
  endforeach()
endforeach()
