# Homebrew formula for vantrel, the HTTP/1.x health-probe responder. The
# repository is its own tap:
#
#   brew tap vantrel/vantrel https://github.com/vantrel/vantrel
#   brew install vantrel/vantrel/vantrel
#   brew services start vantrel/vantrel/vantrel
#
# The release URL and its checksum are those of the tarball the hosting makes
# of a release tag; `--HEAD` builds the main branch instead. The build keeps
# compiler warnings as warnings: a newer compiler's new warnings must not stop
# an install. The service runs as the user who starts it (or as root with
# sudo); port 8080 needs no privilege. vantrel writes only to standard error,
# and only when something is wrong, so that is the one log, kept under
# Homebrew's own var/log.
class Vantrel < Formula
  desc "HTTP/1.x health-probe responder: answers /health on TCP port 8080"
  homepage "https://github.com/vantrel/vantrel"
  url "https://github.com/vantrel/vantrel/archive/refs/tags/v0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "Apache-2.0"
  head "https://github.com/vantrel/vantrel.git", branch: "main"

  depends_on "cmake" => :build

  def install
    system "cmake", "-S", ".", "-B", "build", "-DVANTREL_TESTS=OFF", "-DVANTREL_WERROR=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  service do
    run opt_bin/"vantrel"
    keep_alive true
    error_log_path var/"log/vantrel.log"
  end

  test do
    # vantrel has one port. The probe must reach the server started here, so
    # nothing may be listening there before it starts.
    assert_raises(Errno::ECONNREFUSED) { TCPSocket.new("127.0.0.1", 8080).close }

    log = testpath/"stderr.log"
    vantrel = bin/"vantrel"
    pid = spawn vantrel.to_s, err: log.to_s
    50.times do
      break if quiet_system "curl", "-fsS", "-o", File::NULL, "http://127.0.0.1:8080/health"

      sleep 0.2
    end
    reply = shell_output("curl -sS -i http://127.0.0.1:8080/health")
    assert_match %r{\AHTTP/1\.1 200 OK\r\n}, reply
    assert_match(/^Content-Length: 0\r$/, reply)
    # The health-check command installed beside it passes against it.
    system bin/"vantrel-probe"
    ended = Process.wait(pid, Process::WNOHANG)
    assert_nil ended, "vantrel ended: #{log.read}"
    assert_empty log.read
  ensure
    if pid && !ended
      Process.kill("TERM", pid)
      Process.wait(pid)
    end
  end
end
