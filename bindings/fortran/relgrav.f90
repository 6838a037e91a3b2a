! Fortran interface to relgrav: bind(C) declarations of the six routines.
!
! Every argument is passed by reference, as the library expects; integers
! are integer(c_int32_t), reals real(c_double), arrays assumed-size and
! 1-based in the host's layout of the unknowns (gravity values, reading
! offsets, scale corrections, drift coefficients).  Link with -lrelgrav.
!
! 32-bit Windows: there bind(C) means the cdecl convention, while relgrav.dll
! exports stdcall routines (_TAVINI@44 ...).  A gfortran host for that target
! adds, in each interface body below, a line such as
!     !GCC$ ATTRIBUTES STDCALL :: tavini
! and links against the DLL's import library.  64-bit Windows and Linux need
! nothing of the kind.
module relgrav
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_double
  implicit none
  private
  public :: tavini, tavava, tavedu, tavloe, tavres, tavana

  interface
    ! Start an adjustment (mode 0 or 1) or the next iteration (mode 2).
    subroutine tavini(mode, nGravity, nOffset, nScale, nDrift, packedLength, &
                      driftPowers, unknowns, rhs, normalMatrix, errorCode) bind(C, name="TAVINI")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: mode, nGravity, nOffset, nScale, nDrift, packedLength
      integer(c_int32_t), intent(inout) :: driftPowers(*)
      real(c_double), intent(inout) :: unknowns(*), rhs(*), normalMatrix(*)
      integer(c_int32_t), intent(out) :: errorCode
    end subroutine tavini

    ! Add one reading to the normal equations.
    subroutine tavava(gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, &
                      fixedGravity, time, reading, weight, driftPowers, unknowns, rhs, &
                      normalMatrix, errorCode) bind(C, name="TAVAVA")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree
      real(c_double), intent(in) :: fixedGravity, time, reading, weight
      integer(c_int32_t), intent(inout) :: driftPowers(*)
      real(c_double), intent(in) :: unknowns(*)
      real(c_double), intent(inout) :: rhs(*), normalMatrix(*)
      integer(c_int32_t), intent(out) :: errorCode
    end subroutine tavava

    ! Linearised reading model applied to a vector, after the solve.
    subroutine tavedu(gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, &
                      fixedGravity, time, unknowns, vector, result, errorCode) bind(C, name="TAVEDU")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree
      real(c_double), intent(in) :: fixedGravity, time
      real(c_double), intent(in) :: unknowns(*), vector(*)
      real(c_double), intent(inout) :: result
      integer(c_int32_t), intent(out) :: errorCode
    end subroutine tavedu

    ! Solve, update the unknowns, return standard deviations; work and
    ! pivotUsed need n + 2 elements.  failStep follows errorCode.
    subroutine tavloe(unknownCount, constraintCount, readingCount, normalMatrix, increments, &
                      stdDevs, unknowns, rhs, work, pivotUsed, driftPowers, sumWvv, sigma0, &
                      errorCode, failStep) bind(C, name="TAVLOE")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(inout) :: unknownCount, constraintCount, readingCount
      real(c_double), intent(inout) :: normalMatrix(*), increments(*), stdDevs(*), unknowns(*)
      real(c_double), intent(in) :: rhs(*)
      real(c_double), intent(inout) :: work(*)
      integer(c_int32_t), intent(inout) :: pivotUsed(*)
      integer(c_int32_t), intent(in) :: driftPowers(*)
      real(c_double), intent(inout) :: sumWvv, sigma0
      integer(c_int32_t), intent(out) :: errorCode
      integer(c_int32_t), intent(inout) :: failStep
    end subroutine tavloe

    ! Datum of a free network over the listed unknowns.
    subroutine tavres(listLength, unknowns, indexList, coefficients, normalMatrix, errorCode) &
        bind(C, name="TAVRES")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: listLength
      real(c_double), intent(in) :: unknowns(*)
      integer(c_int32_t), intent(in) :: indexList(*)
      real(c_double), intent(inout) :: coefficients(*), normalMatrix(*)
      integer(c_int32_t), intent(out) :: errorCode
    end subroutine tavres

    ! Analyse one reading after the solve.
    subroutine tavana(gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, &
                      fixedGravity, time, reading, weight, driftPowers, unknowns, normalMatrix, &
                      driftSum, misclosure, redundancy, normalizedResidual, estimatedError, &
                      gravityEffect, errorCode) bind(C, name="TAVANA")
      import :: c_int32_t, c_double
      integer(c_int32_t), intent(in) :: gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree
      real(c_double), intent(in) :: fixedGravity, time, reading, weight
      integer(c_int32_t), intent(inout) :: driftPowers(*)
      real(c_double), intent(in) :: unknowns(*), normalMatrix(*)
      real(c_double), intent(inout) :: driftSum, misclosure, redundancy, normalizedResidual, &
                                       estimatedError, gravityEffect
      integer(c_int32_t), intent(out) :: errorCode
    end subroutine tavana
  end interface
end module relgrav
