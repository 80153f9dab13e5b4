# Run by cpack between staging the files and packing them, so that packing one
# commit twice gives the same bytes. cpack already writes the members of the
# .deb and of its inner archives in sorted order and as root/root; what is left
# is the packer's clock and the packer's umask.

# The date: cpack's archive writer gives every member SOURCE_DATE_EPOCH, when
# set, instead of the time of packing. Unless the caller has set it, it is the
# time of the last commit.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(TEND_GIT git)
  if(TEND_GIT)
    execute_process(COMMAND "${TEND_GIT}" -C "${CPACK_TEND_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE tend_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE tend_git_failed ERROR_QUIET)
  endif()
  if(TEND_GIT AND NOT tend_git_failed AND tend_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${tend_commit_time}")
  else()
    message(WARNING "git cannot tell the last commit of ${CPACK_TEND_SOURCE_DIR}: the package "
                    "is dated now and will not pack to the same bytes again; set "
                    "SOURCE_DATE_EPOCH to date it")
  endif()
endif()

# The modes: install() creates directories through mkdir, which the umask
# narrows (077 would give drwx------); Debian wants them rwxr-xr-x.
file(GLOB_RECURSE tend_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS tend_staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
