# installed_doc(SOURCE OUTPUT BASE): SOURCE, a Markdown file of the tree, as
# a package installs it, without the rest of the tree beside it: each link to
# a file of the tree (relative, not a web address or an anchor) becomes its
# text and the file's path in the source package, as BASE/path. Done at
# configure time, again whenever SOURCE changes.
function(installed_doc source output base)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)
  # [text](path) and ![text](path), where path neither starts with # nor has a colon.
  set(link "!?\\[([^]]*)\\]\\(([^):#][^):]*)\\)")
  string(REGEX MATCHALL "${link}" found "${text}")
  list(REMOVE_DUPLICATES found)
  foreach(match IN LISTS found)
    string(REGEX REPLACE "^${link}$" "\\1" label "${match}")
    string(REGEX REPLACE "^${link}$" "\\2" path "${match}")
    string(REGEX REPLACE "#.*" "" path "${path}")
    if(label STREQUAL "${base}${path}" OR label STREQUAL "${path}")
      set(plain "${base}${path} in the source package")
    else()
      set(plain "${label} (${base}${path} in the source package)")
    endif()
    string(REPLACE "${match}" "${plain}" text "${text}")
  endforeach()
  file(WRITE "${output}" "${text}")
endfunction()
