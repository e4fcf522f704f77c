# SPDX-License-Identifier: BSD-2-Clause-Patent
# Ends a link map with the SHA-256 of its image, so that a reader can tell the map of this very
# image from the map of another link (fwsim does):  Image SHA-256 is <64 hex digits>
#   cmake -DIMAGE=<image.efi> -DMAP=<image.map> -P StampLinkMap.cmake
file(SHA256 ${IMAGE} hash)
file(APPEND ${MAP} "\n Image SHA-256 is ${hash}\n")
