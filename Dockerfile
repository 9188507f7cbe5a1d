# The service alone: one static executable in an otherwise empty image, with
# the static health-check command beside it. No shell, no libraries, no /etc;
# log times are in UTC unless /etc/localtime is mounted in. Build the static
# binaries first, then the image, from the repository's top folder:
#   cmake --preset static && cmake --build --preset static --target vantrel vantrel-probe
#   docker build -t vantrel .        (or: podman build --format docker -t vantrel .)
# podman keeps the HEALTHCHECK only in the docker image format: its default
# format (OCI) has no field for it. For 64-bit Arm, build the static-aarch64
# preset and pass --build-arg BINARY=build/static-aarch64/vantrel
# --build-arg PROBE=build/static-aarch64/vantrel-probe --platform linux/arm64.
FROM scratch
ARG BINARY=build/static/vantrel
ARG PROBE=build/static/vantrel-probe
COPY --chmod=0555 ${BINARY} /vantrel
COPY --chmod=0555 ${PROBE} /vantrel-probe
# Any unprivileged number will do: port 8080 needs no privilege, and the
# service opens no file.
USER 65532:65532
EXPOSE 8080
# The probe gives up after 2 s on its own; the timeout is only a backstop.
HEALTHCHECK --interval=10s --timeout=5s --start-period=5s --retries=3 CMD ["/vantrel-probe"]
ENTRYPOINT ["/vantrel"]
