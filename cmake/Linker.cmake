# Links with lld where the compiler can use it: it links the test binaries in a fraction
# of the time of the default linker. -DTH_LLD=OFF keeps the compiler's default linker.
option(TH_LLD "Link with lld when it is installed" ON)
if(TH_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TH_HAVE_LLD)
  if(TH_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
