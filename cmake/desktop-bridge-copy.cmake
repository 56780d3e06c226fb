# cmake -DFROM=<folder> -DTO=<folder> "-DFILES=<name;...>" -DVERSION=<version> -P <this file>
# Copies the named files of the @mervo/desktop-bridge package folder FROM into TO, and its
# package.json with VERSION, the product's, as the package's version (the rest as written).
foreach(file ${FILES})
  file(COPY_FILE ${FROM}/${file} ${TO}/${file})
endforeach()
file(READ ${FROM}/package.json manifest)
string(REGEX REPLACE "\n  \"version\": \"[^\"]*\"," "\n  \"version\": \"${VERSION}\"," versioned
       "${manifest}")
string(FIND "${versioned}" "\n  \"version\": \"${VERSION}\"," at)
if(at EQUAL -1)
  message(FATAL_ERROR "${FROM}/package.json: no \"version\" member to set")
endif()
file(WRITE ${TO}/package.json "${versioned}")
