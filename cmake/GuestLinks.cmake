# The link rule of guest code: a guest target links only the machine, the driver records and
# other guest targets. skq_check_guest_links(target...) fails the configuration, naming every
# link that breaks it; call it once every folder has linked what it links (cmake_language(DEFER)).
function(skq_check_guest_links)
  set(allowed machine records ${ARGN})
  set(broken "")
  foreach(target IN LISTS ARGN)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${target} ${property})
      if(NOT links)
        continue()
      endif()
      foreach(link IN LISTS links)
        # A static library's private links reach its users as $<LINK_ONLY:...>; a link made
        # from another folder is bracketed by ::@ markers.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" name "${link}")
        if(name MATCHES "^::@" OR name IN_LIST allowed)
          continue()
        endif()
        string(APPEND broken "\n  ${target} links ${name}")
      endforeach()
    endforeach()
  endforeach()
  if(broken)
    message(FATAL_ERROR "Guest targets link only machine, records and other guest targets:${broken}")
  endif()
endfunction()
