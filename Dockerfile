# The service alone: one static executable in an otherwise empty image. No
# shell, no libraries, no /etc; log times are in UTC unless /etc/localtime is
# mounted in. Build the static binary first, then the image, from the
# repository's top folder:
#   cmake --preset static && cmake --build --preset static --target vantrel
#   podman build -t vantrel .        (or: docker build -t vantrel .)
# For 64-bit Arm, build the static-aarch64 preset and pass
# --build-arg BINARY=build/static-aarch64/vantrel --platform linux/arm64.
FROM scratch
ARG BINARY=build/static/vantrel
COPY --chmod=0555 ${BINARY} /vantrel
# Any unprivileged number will do: port 8080 needs no privilege, and the
# service opens no file.
USER 65532:65532
EXPOSE 8080
ENTRYPOINT ["/vantrel"]
